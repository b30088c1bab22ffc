/*
 * Keeps an end time for each span and combines them with the limit of a single wait. Start sets a
 * span's end, Stop puts it back to Deadline::max(), and ForStep picks the earliest end for one
 * wait. The WaitBound it returns is what Describe and EndedBySpan later read, so they need no
 * state of the policy.
 */
#include "mailkit/net/deadline_policy.h"

#include <algorithm>

namespace mailkit {

namespace {

// What each span is, after its length in a failure text.
const char* const kSpanMeaning[] = {
    "the time a connection may last",
    "the time the connection may take to be ready",
    "the time a message may take",
};
// The texts are indexed by the Span value, so they must stay in the order of the enum.
static_assert(sizeof kSpanMeaning / sizeof kSpanMeaning[0] == static_cast<size_t>(Span::kMessage) + 1,
              "a meaning for each span");

}  // namespace

std::string SecondsText(int milliseconds) {
  // Rounds to the nearest tenth: 1250 ms gives 13 tenths, "1.3 s"; 1000 ms gives 10, "1 s".
  const int tenths = (milliseconds + 50) / 100;
  return std::to_string(tenths / 10) + (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "") + " s";
}

DeadlinePolicy::DeadlinePolicy(int commandMs) : commandMs_(commandMs) {}

void DeadlinePolicy::SetLimit(Span span, int milliseconds) {
  spans_[static_cast<int>(span)].milliseconds = milliseconds > 0 ? milliseconds : 0;
}

void DeadlinePolicy::Start(Span span) {
  Limit& limit = spans_[static_cast<int>(span)];
  limit.end = limit.milliseconds > 0 ? DeadlineIn(limit.milliseconds) : Deadline::max();
}

void DeadlinePolicy::Stop(Span span) { spans_[static_cast<int>(span)].end = Deadline::max(); }

WaitBound DeadlinePolicy::ForStep(int stepMs) const {
  WaitBound bound;
  bound.at = DeadlineIn(stepMs);
  bound.stepMs = stepMs;
  for (int i = 0; i < kSpans; ++i) {
    // A span that ends with the step is named: its limit is the one that
    // cannot be waited out by trying again.
    if (spans_[i].end == Deadline::max() || spans_[i].end > bound.at) continue;
    // Each hit lowers the bar for the spans after it: with a 60 s step, a connection ending in 30
    // s and a message in 10 s, the message sets the bound.
    bound.at = spans_[i].end;
    bound.bySpan = true;
    bound.span = static_cast<Span>(i);
    bound.spanMs = spans_[i].milliseconds;
  }
  return bound;
}

Deadline DeadlinePolicy::SpansEnd() const {
  Deadline end = Deadline::max();
  for (const Limit& limit : spans_) end = std::min(end, limit.end);
  return end;
}

std::string DeadlinePolicy::Describe(const WaitBound& bound) {
  if (!bound.bySpan) return SecondsText(bound.stepMs);
  return SecondsText(bound.spanMs) + ", " + kSpanMeaning[static_cast<int>(bound.span)];
}

bool DeadlinePolicy::EndedBySpan(const WaitBound& bound) { return bound.bySpan && Clock::now() >= bound.at; }

}  // namespace mailkit
