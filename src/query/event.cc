/*
 * Turns a state code into its metric suffix by indexing a table, so the table's order must follow
 * the SampleDigestState codes; codes past 7 yield empty text.
 */
#include "query/event.h"

namespace agent::query {

std::string_view SampleDigestStateSuffix(uint8_t state) {
  static constexpr std::string_view kSuffix[kSampleDigestStates] = {
      ".samples_sent.tput",      ".samples_failedsend.tput",  ".samples_audit.tput",
      ".samples_important.tput", ".samples_ratelimited.tput", ".samples_dropped.tput",
      ".digests_sent.tput",      ".digests_discarded.tput",
  };
  return state < kSampleDigestStates ? kSuffix[state] : std::string_view();
}

}  // namespace agent::query
