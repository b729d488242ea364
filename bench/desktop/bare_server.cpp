// The floor of a loopback server's start-up, for the start-up benchmark: a
// program that binds 127.0.0.1 on a free port with Boost.Beast (the library
// the bridge serves through), writes {"port":N} to the file named by its
// argument (a temporary file renamed into place, as the bridge writes its
// endpoint file) and answers every request with an empty 200 until it is
// killed. Nothing else: no settings, no logging, no state.
#include <cstdio>
#include <fstream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: bare_server <port file>\n", stderr);
    return 2;
  }
  net::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  const std::string file = argv[1];
  const std::string temp = file + ".tmp";
  std::ofstream(temp) << "{\"port\":" << acceptor.local_endpoint().port() << "}";
  std::rename(temp.c_str(), file.c_str());
  while (true) {
    tcp::socket socket = acceptor.accept();
    boost::beast::flat_buffer buffer;
    boost::beast::error_code ec;
    http::request<http::string_body> request;
    while (!http::read(socket, buffer, request, ec)) {
      http::response<http::empty_body> response{http::status::ok, request.version()};
      response.keep_alive(request.keep_alive());
      http::write(socket, response, ec);
      if (ec || !request.keep_alive()) break;
      request = {};
    }
  }
}
