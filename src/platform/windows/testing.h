// Test seams of the Windows platform. A Windows process has one zone and one
// ANSI code page, both fixed by the system when it starts; tests that need
// another one select it here instead, and Env::Default() then converts times
// and steps text through the same system functions with the zone rules or
// the code page chosen. The module itself never calls these.
//
// Not to be called while the module is in use on other threads.
#ifndef ALERTMAIL_PLATFORM_WINDOWS_TESTING_H
#define ALERTMAIL_PLATFORM_WINDOWS_TESTING_H

namespace alertmail {
namespace windows_testing {

// Takes the rules of the zone `zoneKey` of the system's zone database (the
// key name, "W. Europe Standard Time") as the current zone, with its
// daylight saving time and its rules for every year. false, and no change,
// when the system does not know the key.
bool UseTimeZone(const wchar_t* zoneKey);

// Takes a zone `biasMinutes` behind UTC (UTC minus local time, as the
// system writes biases) without daylight saving time as the current zone.
void UseFixedTimeZone(long biasMinutes);

// Back to the system's own zone.
void UseSystemTimeZone();

// Takes `codePage` (a Windows code page number, 936 for GBK) as the ANSI code
// page for stepping and lower-casing text; 0 goes back to the system's.
// false, and no change, when the code page is not installed.
bool UseCodePage(unsigned codePage);

}  // namespace windows_testing
}  // namespace alertmail

#endif  // ALERTMAIL_PLATFORM_WINDOWS_TESTING_H
