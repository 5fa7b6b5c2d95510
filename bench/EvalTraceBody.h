#pragma once
// The evaluation benches' input: an eval-context body of about a given size.

#include <cstddef>
#include <string>

namespace morvantel::bench {

// A trace body of about `bytes`: entries with text full of braces and quotes, as tool output is, about 400
// bytes an entry (20 MB hold about 50 000). `entries`, when given, gets their number.
inline std::string TraceBody(std::size_t bytes, std::size_t* entries = nullptr) {
  std::string body = R"({"session_id":"s","session_chain":["s"],"trace":[)";
  std::string text;
  for (int i = 0; i < 4; ++i)
    text += R"(fn main() { let x = {\"a\": [1, 2, {\"b\": null}]}; println!(\"{x:?}\"); })";
  std::size_t n = 0;
  while (body.size() < bytes) {
    if (n) body += ',';
    body += R"({"kind":"tool_result","timestamp":"2025-06-01T12:34:56.789+02:00","text":")" + text + " #" +
            std::to_string(n) + R"(","tool":"Bash"})";
    ++n;
  }
  body += R"(],"compaction":{"threshold_bytes":0,"entries":)" + std::to_string(n) +
          R"(,"tool_results_total":0,"tool_results_truncated":0,"bytes_saved":0}})";
  if (entries) *entries = n;
  return body;
}

}  // namespace morvantel::bench
