// HTTP/1.1 as bytes: the request the API receives, and what a response head
// says about the answer and its connection, fed whole or in pieces.
#include "internal/http/h1.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace http::h1 {
namespace {

TEST(WriteRequest, FieldsInOrderAndTheBodyAfterItsLength) {
  const std::vector<std::pair<std::string, std::string>> header = {{"Content-Type", "application/json"}};
  RequestHead head;
  head.method = "POST";
  head.target = "/api/weather?x=1";
  head.host = "api.example:8080";
  head.user_agent = "weather-worker/1";
  head.header = &header;
  head.authorization = "Basic dTpw";
  head.referer = "http://api.example:8080/old";
  const std::string body = "{\"a\":1}";
  std::string out = "left as it was|";
  WriteRequest(out, head, &body);
  EXPECT_EQ(out,
            "left as it was|"
            "POST /api/weather?x=1 HTTP/1.1\r\n"
            "Host: api.example:8080\r\n"
            "User-Agent: weather-worker/1\r\n"
            "Content-Type: application/json\r\n"
            "Authorization: Basic dTpw\r\n"
            "Referer: http://api.example:8080/old\r\n"
            "Accept-Encoding: gzip\r\n"
            "Content-Length: 7\r\n"
            "\r\n"
            "{\"a\":1}");
}

TEST(WriteRequest, WithoutABodyNoLengthAndThroughAProxyItsCredentials) {
  RequestHead head;
  head.method = "GET";
  head.target = "http://api.example/x";
  head.host = "api.example";
  head.user_agent = "ua";
  head.proxy_authorization = "Basic cHg6cHc=";
  std::string out;
  WriteRequest(out, head, nullptr);
  EXPECT_EQ(out,
            "GET http://api.example/x HTTP/1.1\r\nHost: api.example\r\nUser-Agent: ua\r\n"
            "Proxy-Authorization: Basic cHg6cHc=\r\nAccept-Encoding: gzip\r\n\r\n");
  const std::string empty;
  out.clear();
  WriteRequest(out, head, &empty);
  EXPECT_NE(out.find("Content-Length: 0\r\n\r\n"), std::string::npos) << out;
}

TEST(WriteConnect, AuthorityAsHostAndCredentialsOnlyWhenGiven) {
  std::string out;
  WriteConnect(out, "api.example:443", "ua", "");
  EXPECT_EQ(out, "CONNECT api.example:443 HTTP/1.1\r\nHost: api.example:443\r\nUser-Agent: ua\r\n\r\n");
  out.clear();
  WriteConnect(out, "[::1]:8443", "ua", "Basic eDp5");
  EXPECT_EQ(out,
            "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\nUser-Agent: ua\r\n"
            "Proxy-Authorization: Basic eDp5\r\n\r\n");
}

struct HeadCase {
  const char* name;
  std::string bytes;
  int status;
  bool reusable;
  std::string location = {};
};

// Feeds `bytes` cut at `cut` (whole when cut is npos); the final head, or
// the error's text.
std::string Read(const std::string& bytes, std::size_t cut, ResponseReader& reader) {
  std::vector<std::string_view> pieces;
  if (cut == std::string::npos || cut >= bytes.size()) {
    pieces.push_back(bytes);
  } else {
    pieces.push_back(std::string_view(bytes).substr(0, cut));
    pieces.push_back(std::string_view(bytes).substr(cut));
  }
  for (const auto piece : pieces) {
    auto step = reader.Feed(piece);
    if (!step) return "error: " + step.error().Text();
    if (*step == ResponseReader::Step::kDone) return "done";
  }
  return "more";
}

TEST(ResponseReader, WhatTheHeadSaysWholeOrInTwoPieces) {
  const HeadCase cases[] = {
      {"204", "HTTP/1.1 204 No Content\r\n\r\n", 204, true},
      {"304", "HTTP/1.1 304 Not Modified\r\nETag: x\r\n\r\n", 304, true},
      {"empty by length", "HTTP/1.1 200 OK\r\ncontent-length:  0 \r\n\r\n", 200, true},
      {"a body", "HTTP/1.1 201 Created\r\nContent-Length: 8\r\n\r\n{\"id\":1}", 201, false},
      {"length unknown", "HTTP/1.1 200 OK\r\n\r\n", 200, false},
      {"chunked beats a zero length", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n",
       200, false},
      {"204 that claims a chunked body", "HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n", 204, false},
      {"length that does not read", "HTTP/1.1 200 OK\r\nContent-Length: 0x0\r\n\r\n", 200, false},
      {"two lengths that disagree", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 0\r\n\r\nhello", 200, false},
      {"the same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n", 200, true},
      {"the server will close", "HTTP/1.1 204 No Content\r\nConnection: keep-alive, close\r\n\r\n", 204, false},
      {"HTTP/1.0 closes unless kept", "HTTP/1.0 204 No Content\r\n\r\n", 204, false},
      {"HTTP/1.1 head in bare line feeds", "HTTP/1.1 204 No Content\nServer: x\n\n", 204, true},
      {"interim answers read past", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                                    "HTTP/1.1 204 No Content\r\n\r\n", 204, true},
      {"101 is the answer", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nbytes of x", 101, false},
      {"first Location wins", "HTTP/1.1 302 Found\r\nLocation: /a\r\nlocation: /b\r\nContent-Length: 0\r\n\r\n", 302,
       true, "/a"},
      {"folded line ignored", "HTTP/1.1 204 No Content\r\nX-A: 1\r\n  more\r\n\r\n", 204, true},
  };
  for (const HeadCase& c : cases) {
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      SCOPED_TRACE(std::string(c.name) + ", cut at " + std::to_string(cut));
      ResponseReader reader;
      ASSERT_EQ(Read(c.bytes, cut, reader), "done");
      EXPECT_EQ(reader.Head().status, c.status);
      EXPECT_EQ(reader.Head().Reusable(), c.reusable);
      EXPECT_EQ(reader.Head().location, c.location);
      EXPECT_EQ(reader.Head().has_location, !c.location.empty());
    }
  }
}

TEST(ResponseReader, IncompleteHeadWantsMore) {
  ResponseReader reader;
  EXPECT_FALSE(reader.Started());
  EXPECT_EQ(Read("HTTP/1.1 204 No Content\r\n", std::string::npos, reader), "more");
  EXPECT_TRUE(reader.Started());
  // An interim head alone is not the answer either.
  ResponseReader interim;
  EXPECT_EQ(Read("HTTP/1.1 100 Continue\r\n\r\n", std::string::npos, interim), "more");
}

TEST(ResponseReader, RefusedHeads) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  std::string interims;
  for (int i = 0; i <= kMaxInterim; ++i) interims += "HTTP/1.1 103 Early Hints\r\n\r\n";
  const Case cases[] = {
      {"SSH-2.0-OpenSSH_9.2\r\n\r\n", "malformed HTTP response \"SSH-2.0-OpenSSH_9.2\""},
      {"HTTP/2.0 200 OK\r\n\r\n", "malformed HTTP version \"HTTP/2.0\""},
      {"HTTP/1.1 2000 OK\r\n\r\n", "malformed HTTP status code \"2000\""},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "malformed HTTP status code \"2x0\""},
      {"HTTP/1.1 050 Early\r\n\r\n", "malformed HTTP status code \"050\""},
      {"HTTP/1.1 204 No Content\r\nno colon here\r\n\r\n", "malformed MIME header line: no colon here"},
      {"HTTP/1.1 204 No Content\r\n: empty name\r\n\r\n", "malformed MIME header line: : empty name"},
      {interims + "HTTP/1.1 204 No Content\r\n\r\n", "http: too many 1xx informational responses"},
  };
  for (const Case& c : cases) {
    ResponseReader reader;
    EXPECT_EQ(Read(c.bytes, std::string::npos, reader), "error: " + c.error) << c.bytes;
  }
}

TEST(ResponseReader, HeadSizeIsLimitedWithOrWithoutItsEnd) {
  const std::string error = "error: server response headers too large";
  const std::string start = "HTTP/1.1 200 OK\r\n";
  const std::string filler = "X-Filler: " + std::string(1000, 'a') + "\r\n";
  std::string endless = start;
  while (endless.size() <= kMaxHeadBytes) endless += filler;
  {
    // Never ending: refused once past the limit, not held in memory for ever.
    ResponseReader reader;
    std::string verdict;
    for (std::size_t at = 0; at < endless.size() && verdict.empty(); at += filler.size()) {
      auto step = reader.Feed(std::string_view(endless).substr(at, filler.size()));
      if (!step) verdict = "error: " + step.error().Text();
    }
    EXPECT_EQ(verdict, error);
  }
  {
    ResponseReader reader;
    EXPECT_EQ(Read(endless + "\r\n", std::string::npos, reader), error);
  }
  {
    // Just under the limit is a head like any other.
    std::string fits = start;
    while (fits.size() + filler.size() + 2 <= kMaxHeadBytes) fits += filler;
    fits += "\r\n";
    ResponseReader reader;
    EXPECT_EQ(Read(fits, std::string::npos, reader), "done");
  }
}

TEST(ResponseReader, ResetReadsTheNextResponseAfresh) {
  ResponseReader reader;
  ASSERT_EQ(Read("HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n", std::string::npos, reader), "done");
  reader.Reset();
  EXPECT_FALSE(reader.Started());
  ASSERT_EQ(Read("HTTP/1.1 204 No Content\r\n\r\n", std::string::npos, reader), "done");
  EXPECT_EQ(reader.Head().status, 204);
  EXPECT_FALSE(reader.Head().has_location);
}

}  // namespace
}  // namespace http::h1
