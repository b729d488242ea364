#include "http_client/url.hpp"

#include <gtest/gtest.h>

namespace ravlin::http_client::url {
namespace {

TEST(UrlTrust, OnlyHttpsOrLoopbackHttpIsTrusted) {
  for (const char* ok : {"https://example.com", "HTTPS://example.com/x", "http://127.0.0.1", "http://127.9.8.7:5/x",
                         "http://localhost:1/", "http://LOCALHOST", "http://[::1]:8080/m.json"}) {
    EXPECT_TRUE(is_https_or_loopback(ok)) << ok;
  }
  for (const char* refused :
       {"http://example.com", "http://127.0.0.1.example.com/", "http://128.0.0.1", "http://localhost.example.com",
        "ftp://127.0.0.1/x", "file:///etc/passwd", "http://user@evil.example/127.0.0.1", "127.0.0.1:80", ""}) {
    EXPECT_FALSE(is_https_or_loopback(refused)) << refused;
  }
}

}  // namespace
}  // namespace ravlin::http_client::url
