// The playground's HTTP/1.1 server: requests read with limits (the head's
// size, the body's size that the caller allows, a deadline for each
// request), one thread per connection, so many connections per address,
// keep-alive, on a listener of the platform layer. What a request may do is
// the caller's: a check of its head before its body is read, and a handler.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/platform/socket.h"

namespace xkvcli::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;   // as sent; the answer to a HEAD request goes without its body
  std::string version;  // HTTP/1.1 or HTTP/1.0
  std::string path;     // percent-decoded, without the query
  std::string query;    // as sent
  Headers headers;      // names in lower case, in the order sent
  std::string body;
  std::vector<std::string> matches;  // the parts of the path that the route took

  // The first value of the header (any case), or "".
  std::string Header(std::string_view name) const;
  bool HasParam(std::string_view name) const;
  // The query parameter's first value, decoded (+ is a space), or "".
  std::string Param(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  bool close = false;   // the connection ends after this answer
  bool unread = false;  // bytes of the request were left unread: the connection ends

  void SetHeader(const std::string& name, const std::string& value);
  void SetContent(std::string content, const std::string& type);
};

// The one part of a multipart/form-data body, by its Content-Type's
// boundary: false when the body is no such form, or holds another number of
// parts than one.
bool OnePartOfForm(const Request& request, std::string& content, std::size_t& parts);

struct Limits {
  std::size_t maxHead = 64u << 10;  // the request line and the headers
  std::size_t maxHeaders = 100;
  std::size_t maxTarget = 8u << 10;  // the request line's path and query
  // From the moment a connection waits for a request until its head and
  // body are read; the connection is cut when it has not sent them by then.
  std::chrono::milliseconds deadline{10000};
  std::chrono::milliseconds sendStall{10000};  // an answer the peer takes nothing of for so long
  std::size_t connectionsPerAddress = 16;
};

class Server {
 public:
  // Called with each request's head, before its body is read: true when it
  // has answered the request; otherwise it sets the most body bytes the
  // request may carry.
  using HeadCheck = std::function<bool(const Request&, Response&, std::size_t& maxBody)>;
  using Handler = std::function<void(Request&, Response&)>;
  // The answers that the server gives itself (a malformed request, too many
  // connections): their body for the status and the message.
  using ErrorAnswer = std::function<void(Response&, int status, const std::string& message)>;

  Server(Limits limits, HeadCheck check, Handler handler, ErrorAnswer error, Headers always)
      : limits_(limits),
        check_(std::move(check)),
        handler_(std::move(handler)),
        error_(std::move(error)),
        always_(std::move(always)) {}

  // Takes the listener's connections until `stopping` says so (asked every
  // 200 ms), then cuts the connections left and waits for their threads.
  void Serve(platform::Listener& listener, const std::function<bool()>& stopping);

 private:
  void Run(platform::Socket socket, const std::string& address);
  bool ReadHead(platform::Socket& s, std::string& pending, Request& request, Response& response,
                std::chrono::steady_clock::time_point deadline, bool& quiet);
  bool ReadBody(platform::Socket& s, std::string& pending, Request& request, Response& response,
                std::chrono::steady_clock::time_point deadline, bool& quiet);
  bool Answer(platform::Socket& s, const Request& request, Response& response);
  void Handle(Request& request, Response& response);
  void Refuse(platform::Socket& s);

  const Limits limits_;
  const HeadCheck check_;
  const Handler handler_;
  const ErrorAnswer error_;
  const Headers always_;

  std::mutex mutex_;
  std::condition_variable idle_;
  std::set<platform::Socket*> live_;               // cut when the server stops
  std::map<std::string, std::size_t> perAddress_;  // connections held by each address
  std::size_t running_ = 0;                        // connection threads
};

// The status's reason phrase ("Not Found").
const char* Reason(int status);

// Percent-decoding; with `plus`, a + is a space (as in a query).
std::string Decode(std::string_view text, bool plus);

}  // namespace xkvcli::http
