// Fuzz target for the request model: endpoint classification, digests and
// answer summaries over arbitrary bytes. Input: byte 0 picks the method and
// the digest bound, then target, request body and answer body separated by
// NUL bytes. Checks the promises callers rely on: bounded output, valid
// UTF-8 names, a query id that is never 0, cut bodies flagged, and an answer
// cut where its summary is settled summarised as the whole.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "es/digest.h"
#include "es/endpoint.h"
#include "es/response.h"

using agent::es::ClassifyEndpoint;
using agent::es::Digest;
using agent::es::Endpoint;
using agent::es::MakeDigest;
using agent::es::QueryIdOf;
using agent::es::ResponseSummary;
using agent::es::SummarizeResponse;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool ValidUtf8NoControls(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    size_t len = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    if (c >= 0x80 && c < 0xc2) return false;
    if (c > 0xf4 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

std::string_view NextPart(std::string_view* rest) {
  const size_t nul = rest->find('\0');
  std::string_view part = rest->substr(0, nul);
  rest->remove_prefix(nul == std::string_view::npos ? rest->size() : nul + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static constexpr std::string_view kMethods[] = {"GET",  "POST",  "PUT",     "DELETE",
                                                  "HEAD", "PATCH", "OPTIONS", "get"};
  const uint8_t mode = data[0];
  const std::string_view method = kMethods[mode & 7];
  const size_t max_len = (mode & 0x80) ? 4096 : 16 + ((mode >> 3) & 0xf) * 8;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string_view target = NextPart(&rest);
  const std::string_view body = NextPart(&rest);
  const std::string_view answer = rest;

  const Endpoint ep = ClassifyEndpoint(method, target);
  Check(!ep.api.empty());
  Check(ep.index.size() <= agent::es::kMaxIndexLen);
  Check(ValidUtf8NoControls(ep.index));
  Check(ValidUtf8NoControls(ep.path_template));
  Check(!ep.path_template.empty() && ep.path_template[0] == '/');

  const bool continuation = agent::es::IsContinuationBody(ep, body);

  for (const bool complete : {true, false}) {
    const Digest d = MakeDigest(method, target, ep, body, complete, max_len);
    Check(d.text.size() <= max_len);
    Check(ValidUtf8NoControls(d.text));
    const bool document = ep.api == "index" || ep.api == "create" || ep.api == "update";
    if (!complete && !ep.redact_body && !document) Check(d.truncated);
    Check(QueryIdOf(d.text) != 0);
    // Found while writing the shape (valid JSON up to the deciding key), so
    // the plain top-level scan finds it too.
    if (d.continuation) Check(continuation);
    // Deterministic: the same input gives the same digest.
    Check(MakeDigest(method, target, ep, body, complete, max_len).text == d.text);
  }

  const int status = 100 + (mode % 5) * 100;
  const ResponseSummary s = SummarizeResponse(ep, status, answer, (mode & 1) != 0);
  // 2xx answers carry errors only in bulk items and multi-search responses.
  const bool items = ep.api == "bulk" || ep.api == "msearch" || ep.api == "msearch_template";
  Check((status >= 400) == !s.error.empty() || (status < 400 && items));
  Check(s.error.size() <= 128 || s.error.starts_with("http_"));
  Check(ValidUtf8NoControls(s.error));
  // A prefix whose summary is settled summarises like the whole answer: the
  // decoder stops keeping an answer there.
  for (const size_t cut : {answer.size() / 4, answer.size() / 2, answer.size() * 3 / 4,
                           (size * 7919) % (answer.size() + 1)}) {
    const std::string_view prefix = answer.substr(0, cut);
    if (!agent::es::SummaryIsSettled(ep, prefix)) continue;
    const ResponseSummary p = SummarizeResponse(ep, status, prefix, false);
    Check(p.error == s.error && p.examined == s.examined && p.affected == s.affected &&
          p.failed_shards == s.failed_shards);
  }
  return 0;
}
