// The alert text builders per call: the body of an alert with a description
// and of one with trap parameters, and the subject as the default sentence
// and from a template with every token.
#include <benchmark/benchmark.h>

#include <string>

#include "alert_text/alert_facts.h"
#include "alert_text/alert_text.h"
#include "alertmail/extension.h"

namespace {

using alertmail::AlertFacts;
using alertmail::BuildAlertBody;
using alertmail::BuildAlertSubject;

constexpr int32_t kMoment = 1721005800;  // 2024-07-15 01:10:00 UTC

const char* const kParameters[] = {
    "ifIndex = 3", "ifDescr = eth0", "ifAdminStatus = up", "ifOperStatus = down",
    "sysUpTime = 123456789",
};

// Returned by value, yet its pointers stay valid because the literals and kParameters have static
// storage. The attachment path stays null.
TrapRecord Trap() {
  TrapRecord trap{};
  trap.productOid = "1.3.6.1.4.1.8072.3.2.10";
  trap.productName = "Disk Monitor";
  trap.trapNumber = 6;
  trap.severity = 3;
  trap.parameterCount = sizeof kParameters / sizeof kParameters[0];
  trap.parameters = kParameters;
  return trap;
}

// Keeps the caller's trap pointer, so the trap must outlive the record. The message text is set
// either way; only hasMessage decides which ending BuildAlertBody writes.
AlertRecord Alert(const TrapRecord* trap, bool withMessage) {
  AlertRecord alert{};
  alert.trap = trap;
  alert.alertNumber = 1042;
  alert.time = kMoment;
  alert.computerName = "db01";
  alert.userAccount = "backup";
  alert.message = "Disk /var is 97% full on the database server";
  alert.hasMessage = withMessage ? 1 : 0;
  return alert;
}

// Fixed host name and address, so no name lookup enters the timings. The severity code and text
// match the 3 that Trap() sets.
AlertFacts Facts() {
  AlertFacts facts;
  facts.productName = "Disk Monitor";
  facts.productOid = "1.3.6.1.4.1.8072.3.2.10";
  facts.severityCode = 3;
  facts.severityText = "error";
  facts.hostDns = "agent.example.test";
  facts.hostIp = "192.0.2.10";
  return facts;
}

// With hasMessage set the trap's parameters are not formatted, although the record points to a
// trap. Each pass builds and frees its string, so allocation is part of the time.
void BM_BuildAlertBody_Description(benchmark::State& state) {
  const TrapRecord trap = Trap();
  const AlertRecord alert = Alert(&trap, true);
  const AlertFacts facts = Facts();
  for (auto _ : state) benchmark::DoNotOptimize(BuildAlertBody(alert, facts));
}

// With hasMessage 0 the body ends in the trap number and five indexed lines, the first being "
// (0) ifIndex = 3".
void BM_BuildAlertBody_TrapParameters(benchmark::State& state) {
  const TrapRecord trap = Trap();
  const AlertRecord alert = Alert(&trap, false);
  const AlertFacts facts = Facts();
  for (auto _ : state) benchmark::DoNotOptimize(BuildAlertBody(alert, facts));
}

// The null template selects the default subject.
void BM_BuildAlertSubject_Default(benchmark::State& state) {
  const TrapRecord trap = Trap();
  const AlertRecord alert = Alert(&trap, true);
  const AlertFacts facts = Facts();
  for (auto _ : state) benchmark::DoNotOptimize(BuildAlertSubject(alert, facts, nullptr));
}

void BM_BuildAlertSubject_Template(benchmark::State& state) {
  const TrapRecord trap = Trap();
  const AlertRecord alert = Alert(&trap, true);
  const AlertFacts facts = Facts();
  // The two literals join into one template with ten tokens.
  const char* const subjectTemplate =
      "[%SEVERITY%] %product_name% (%product_oid%) on %host_dns% (%host_ip%) for %user%: "
      "%description% at %date% %time%, alert %alert_number%";
  for (auto _ : state) benchmark::DoNotOptimize(BuildAlertSubject(alert, facts, subjectTemplate));
}

BENCHMARK(BM_BuildAlertBody_Description);
BENCHMARK(BM_BuildAlertBody_TrapParameters);
BENCHMARK(BM_BuildAlertSubject_Default);
BENCHMARK(BM_BuildAlertSubject_Template);

}  // namespace

// Defines main for the program, which may hold only one; encoding_bench.cc and
// openssl_base64_bench.cc register their benchmarks without defining it.
BENCHMARK_MAIN();
