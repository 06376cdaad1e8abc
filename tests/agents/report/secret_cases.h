#pragma once

// Texts that carry secrets, and what of them may leave this computer. One
// table for every path a text takes to the server: the uploaded traces and
// the live reports (there streamed a few characters at a time).

#include <string>
#include <vector>

namespace veltrane::testing {

// The worker's own key, as the reporters are given it.
inline const std::string kWorkerKey = "vsk_I2stPz2MXq8LrT0aZc4Wn7Ue1Yb6Hd3K";

struct SecretCase {
  std::string text;
  std::string shown;   // the text as it may be sent
  std::string secret;  // no part of it (4 characters or more) may ever be sent; empty when none
};

inline const std::vector<SecretCase>& secretCases() {
  static const std::vector<SecretCase> cases = {
      {"I will call it with thekey " + kWorkerKey + " now.", "I will call it with thekey [hidden] now.", kWorkerKey},
      {"curl -H 'Authorization: Bearer abc.def-ghi_123' https://x/", "curl -H 'Authorization: Bearer [hidden]' https://x/",
       "abc.def-ghi_123"},
      {"the header was Authorization: Bearerabc.def-ghi then", "the header was Authorization: [hidden] then",
       "abc.def-ghi"},
      {"send it as Bearerxyz.123-4567890 please", "send it as Bearer[hidden] please", "xyz.123-4567890"},
      {"Authorization: Basic dXNlcjpwYXNzd29yZA== then more", "Authorization: Basic [hidden] then more",
       "dXNlcjpwYXNzd29yZA=="},
      {"authorization: token ghp_abcdef123456 ok", "authorization: token [hidden] ok", "ghp_abcdef123456"},
      {"{\"Authorization\": \"Bearer tok_en-99\"} sent", "{\"Authorization\": \"Bearer [hidden]\"} sent", "tok_en-99"},
      {"AUTHORIZATION=s3cr3t-value; next", "AUTHORIZATION=[hidden]; next", "s3cr3t-value"},
      {"Bearer " + kWorkerKey + " now", "Bearer [hidden] now", kWorkerKey},
      {"a key like vsk_I2s is not the key.", "a key like vsk_I2s is not the key.", ""},
      {"bearers of news and the authorization step stay.", "bearers of news and the authorization step stay.", ""},
  };
  return cases;
}

// Whether `text` holds 4 or more characters of `secret` in a row.
inline bool showsPartOf(const std::string& text, const std::string& secret) {
  if (secret.size() < 4) return !secret.empty() && text.find(secret) != std::string::npos;
  for (size_t i = 0; i + 4 <= secret.size(); ++i)
    if (text.find(secret.substr(i, 4)) != std::string::npos) return true;
  return false;
}

// `text` in pieces of about `size` bytes, whole characters, none ending in a blank (a live
// thought is stored trimmed, so a blank at a piece's end would be lost).
inline std::vector<std::string> piecesOf(const std::string& text, size_t size) {
  std::vector<std::string> pieces;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = std::min(text.size(), at + size);
    auto inside = [&](size_t i) { return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
    while (inside(end) || (end < text.size() && (text[end - 1] == ' ' || text[end - 1] == '\t'))) ++end;
    pieces.push_back(text.substr(at, end - at));
    at = end;
  }
  return pieces;
}

}  // namespace veltrane::testing
