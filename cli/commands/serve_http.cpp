/*
 * Runs HTTP/1.x over accepted sockets, with one detached thread for each connection. The accept
 * loop counts connections by address under a mutex and hands each socket to a loop that reads a
 * head, has the caller's check look at it, reads the body, calls the handler and sends the answer.
 * Bytes received past the end of one request stay in a buffer for the next, so reading and
 * answering must keep that buffer aligned with request boundaries. Where alignment is lost, the
 * answer is marked unread and the connection ends after it. Stopping cuts the registered sockets,
 * then waits for the thread count to reach zero.
 */
#include "cli/commands/serve_http.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <new>
#include <thread>

namespace xkvcli::http {
namespace {

using Clock = std::chrono::steady_clock;
using platform::Socket;

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast matters: tolower is undefined for negative values, which a plain char above 127 may
  // give.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && Lower(a) == Lower(b);
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Turns a fixed deadline into the timeout of the next wait, so several reads share one budget
// instead of each starting afresh. A deadline already past gives 0, and the upper clamp keeps the
// value within int.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return int(std::clamp<long long>(left, 0, 1 << 30));
}

// The characters HTTP allows in a token, used for methods and header names. A space is not among
// them, so "Host : x" is refused.
bool TokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The request line and headers of `head` (without its blank line): false,
// with the status and message of the answer, when they are malformed.
bool ParseHead(std::string_view head, const Limits& limits, Request& r, int& status,
               std::string& why) {
  std::size_t end = head.find("\r\n");
  const std::string_view line = head.substr(0, end);
  // The first and last spaces delimit the target. For "GET /a HTTP/1.1", s1 is 3 and s2 is 6, so
  // the target is the 2 characters from 4, "/a". Equal positions mean a single space, hence no
  // version.
  const std::size_t s1 = line.find(' '), s2 = line.rfind(' ');
  // Set ahead of the checks, so that a plain `return false` below already carries its answer.
  status = 400;
  why = "malformed request: its first line is not METHOD PATH HTTP/1.x";
  if (s1 == std::string_view::npos || s2 == s1) return false;
  const std::string_view method = line.substr(0, s1), target = line.substr(s1 + 1, s2 - s1 - 1);
  const std::string_view version = line.substr(s2 + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), TokenChar) ||
      (version != "HTTP/1.1" && version != "HTTP/1.0") || target.empty() || target[0] != '/')
    return false;
  if (target.size() > limits.maxTarget) {
    status = 414, why = "the request's path is longer than the server takes";
    return false;
  }
  r.method = std::string(method);
  // The target is split at the ? before decoding, so an encoded %3F stays part of the path. The
  // query is kept raw, because Param must split it at & and = before it decodes the pieces.
  const std::size_t q = target.find('?');
  r.path = Decode(target.substr(0, q), false);
  r.query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  r.version = std::string(version);
  r.headers.clear();
  // `end` is the line break before the next header, or npos after the last one. With "GET /a
  // HTTP/1.1" and then "Host: x", end is 15, the field starts at 17, and the next search gives
  // npos, which makes substr take the rest and ends the loop.
  while (end != std::string_view::npos) {
    const std::size_t from = end + 2;
    end = head.find("\r\n", from);
    const std::string_view field = head.substr(from, end - from);
    const std::size_t colon = field.find(':');
    why = "malformed request: a header is not NAME: VALUE";
    if (colon == 0 || colon == std::string_view::npos ||
        !std::all_of(field.begin(), field.begin() + colon, TokenChar))
      return false;
    if (r.headers.size() > limits.maxHeaders) {
      status = 431, why = "the request has more headers than the server takes";
      return false;
    }
    r.headers.emplace_back(Lower(field.substr(0, colon)),
                           std::string(Trim(field.substr(colon + 1))));
  }
  return true;
}

// Whether the connection stays open after the answer, by the request's
// version and Connection header.
bool KeepsAlive(const Request& r) {
  // A missing header gives "", which keeps an HTTP/1.1 connection open and closes an HTTP/1.0 one.
  const std::string connection = Lower(r.Header("connection"));
  if (r.version == "HTTP/1.0") return connection == "keep-alive";
  return connection.find("close") == std::string::npos;
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (SameText(n, name)) return v;
  return "";
}

// Tells a parameter that is absent from one that is present but empty; Param returns "" for both.
bool Request::HasParam(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (Decode(pair.substr(0, pair.find('=')), true) == name) return true;
    rest = amp == std::string_view::npos ? "" : rest.substr(amp + 1);
  }
  return false;
}

std::string Request::Param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const std::size_t eq = pair.find('=');
    // Names and values are decoded only after the split, so a value holding %26 is not cut at that
    // &. A pair without = has an empty value.
    if (Decode(pair.substr(0, eq), true) == name)
      return eq == std::string_view::npos ? "" : Decode(pair.substr(eq + 1), true);
    rest = amp == std::string_view::npos ? "" : rest.substr(amp + 1);
  }
  return "";
}

// Replaces the value of a header already set, whatever its case, so setting Content-Type twice
// sends it once.
void Response::SetHeader(const std::string& name, const std::string& value) {
  for (auto& [n, v] : headers)
    if (SameText(n, name)) {
      v = value;
      return;
    }
  headers.emplace_back(name, value);
}

void Response::SetContent(std::string content, const std::string& type) {
  body = std::move(content);
  SetHeader("Content-Type", type);
}

std::string Decode(std::string_view text, bool plus) {
  auto hex = [](char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits after the %: "%41" becomes "A", while "%4" and "%zz" are
    // copied as they stand.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += char(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += plus && text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

bool OnePartOfForm(const Request& request, std::string& content, std::size_t& parts) {
  parts = 0;
  const std::string type = request.Header("content-type");
  // Searched in a lower-case copy, which has the same positions, but cut from the original because
  // the boundary itself is case-sensitive.
  const std::size_t at = Lower(type).find("boundary=");
  if (Lower(type).rfind("multipart/form-data", 0) != 0 || at == std::string::npos) return false;
  std::string boundary = type.substr(at + 9);
  boundary = boundary.substr(0, boundary.find(';'));
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
    boundary = boundary.substr(1, boundary.size() - 2);
  // 70 characters is the longest boundary that the multipart standard allows.
  if (boundary.empty() || boundary.size() > 70) return false;
  const std::string_view body = request.body;
  const std::string delimiter = "--" + boundary;
  if (body.rfind(delimiter, 0) != 0) return false;
  // `at2` stands just past a delimiter. There, "--" ends the form and a line break opens a part;
  // its content runs from after the blank line to the line break before the next delimiter. That
  // line break belongs to the delimiter, not to the content.
  std::size_t at2 = delimiter.size();
  for (;;) {
    if (body.compare(at2, 2, "--") == 0) return parts == 1;  // the closing delimiter
    if (body.compare(at2, 2, "\r\n") != 0) return false;
    const std::size_t headEnd = body.find("\r\n\r\n", at2 + 2);
    if (headEnd == std::string_view::npos) return false;
    const std::size_t next = body.find("\r\n" + delimiter, headEnd + 4);
    if (next == std::string_view::npos) return false;
    // Only the first part is copied; later ones are just counted, so the caller can learn from
    // `parts` that there were several.
    if (++parts == 1) content = std::string(body.substr(headEnd + 4, next - headEnd - 4));
    at2 = next + 2 + delimiter.size();
  }
}

const char* Reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Content";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 507:
      return "Insufficient Storage";
    default:
      return "Status";
  }
}

// Accept waits 200 ms at most, so `stopping` is asked again even when nobody connects.
void Server::Serve(platform::Listener& listener, const std::function<bool()>& stopping) {
  while (!stopping()) {
    Socket s = listener.Accept(200);
    if (!s.Valid()) continue;
    const std::string address = s.PeerAddress();
    std::lock_guard<std::mutex> lock(mutex_);
    if (perAddress_[address] >= limits_.connectionsPerAddress) {
      Refuse(s);
      continue;
    }
    // Counted before the thread exists, so the limit and the final wait include a connection whose
    // thread has not run yet. Run takes both counts back; if the thread cannot start, the catch
    // below does.
    ++perAddress_[address], ++running_;
    try {
      std::thread([this, address, socket = std::move(s)]() mutable {
        Run(std::move(socket), address);
      }).detach();
    } catch (const std::exception&) {  // no thread to be had: the connection is closed
      if (--perAddress_[address] == 0) perAddress_.erase(address);
      --running_;
    }
  }
  std::unique_lock<std::mutex> lock(mutex_);
  // Shutting a socket down makes a thread blocked on it return. The threads are detached and use
  // this object, so Serve must not return before `running_` is 0.
  for (Socket* s : live_) s->Shutdown();
  idle_.wait(lock, [this] { return running_ == 0; });
}

void Server::Refuse(Socket& s) {
  Response r;
  // Needed because the empty request passed to Answer counts as one that keeps the connection
  // alive.
  r.close = true;
  error_(r, 503, "too many connections from this address: close some and retry");
  Request none;
  Answer(s, none, r);
}

// One connection: requests one after another, each with its deadline,
// until the peer ends, is cut, or an answer closes the connection.
void Server::Run(Socket socket, const std::string& address) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The set holds the address of this function's own parameter, so it must be erased before the
    // function returns.
    live_.insert(&socket);
  }
  socket.NoDelay();
  // Outlives each request: what a client sends ahead of its next request waits here.
  std::string pending;
  for (;;) {
    const auto deadline = Clock::now() + limits_.deadline;
    Request request;
    Response response;
    bool quiet = false;  // the peer is gone or too slow: no answer
    if (ReadHead(socket, pending, request, response, deadline, quiet) &&
        ReadBody(socket, pending, request, response, deadline, quiet))
      Handle(request, response);
    if (quiet) break;
    response.close = response.close || response.unread;
    if (!Answer(socket, request, response) || response.close) break;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Erased and closed under one lock, so Serve cannot shut down a socket that is already closed.
  live_.erase(&socket);
  socket.Close();
  if (--perAddress_[address] == 0) perAddress_.erase(address);
  // Notified with the mutex held: Serve cannot wake and let the server be destroyed while this
  // thread still uses `idle_`.
  if (--running_ == 0) idle_.notify_all();
}

bool Server::ReadHead(Socket& s, std::string& pending, Request& request, Response& response,
                      Clock::time_point deadline, bool& quiet) {
  std::size_t end;
  char buffer[16384];
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    if (pending.size() > limits_.maxHead) {
      error_(response, 431, "the request's head is larger than the server takes");
      response.unread = true;
      return false;
    }
    const long n = s.Receive(buffer, sizeof buffer, MillisecondsLeft(deadline));
    // The peer ended, failed or ran out of time, which includes a kept-alive connection that sent
    // no further request before the deadline.
    if (n <= 0) return quiet = true, false;
    pending.append(buffer, std::size_t(n));
  }
  // The loop tests the size only while the blank line is missing. One read may bring both the
  // excess and the blank line, so the head's real length is tested again.
  if (end > limits_.maxHead) {
    error_(response, 431, "the request's head is larger than the server takes");
    response.unread = true;
    return false;
  }
  int status = 400;
  std::string why;
  const bool parsed =
      ParseHead(std::string_view(pending).substr(0, end), limits_, request, status, why);
  // Drops the head and its 4-byte blank line, leaving `pending` at the start of the body.
  pending.erase(0, end + 4);
  if (!parsed) error_(response, status, why), response.unread = true;
  return parsed;
}

bool Server::ReadBody(Socket& s, std::string& pending, Request& request, Response& response,
                      Clock::time_point deadline, bool& quiet) {
  // Chunked bodies are not decoded, so the end of such a body is unknown and the connection cannot
  // go on to another request.
  if (!request.Header("transfer-encoding").empty()) {
    error_(response, 411, "malformed request: a body is sent with its Content-Length");
    response.unread = true;
    return false;
  }
  // A check that neither answers nor sets this allows only an empty body.
  std::size_t maxBody = 0;
  const bool answered = check_(request, response, maxBody);
  const std::string length = request.Header("content-length");
  std::uint64_t n = 0;
  // from_chars stops at the first non-digit and would take "12abc" as 12. Printing the number back
  // and comparing refuses that, as well as leading zeros such as "012"; a value too large for 64
  // bits fails in from_chars. Without the header, n stays 0.
  if (!length.empty() &&
      (std::from_chars(length.data(), length.data() + length.size(), n).ec != std::errc() ||
       std::to_string(n) != length)) {
    error_(response, 400, "malformed request: its Content-Length is no number");
    response.unread = true;
    return false;
  }
  if (answered) {
    // The check answered without wanting the body. If all of it has arrived, it is skipped and the
    // connection can continue; otherwise the rest would be read as the next request, so the
    // connection must end.
    response.unread = n > pending.size();
    if (!response.unread) pending.erase(0, std::size_t(n));
    return false;
  }
  if (n > maxBody) {
    error_(response, 413, "the body is larger than this request takes");
    response.unread = true;
    return false;
  }
  // Sent only after the refusals above, so a client that waits for it does not send a body that
  // would be turned down.
  if (n > pending.size() && SameText(request.Header("expect"), "100-continue"))
    s.SendAll("HTTP/1.1 100 Continue\r\n\r\n", MillisecondsLeft(deadline));
  char buffer[65536];
  while (pending.size() < n) {
    const long got = s.Receive(buffer, sizeof buffer, MillisecondsLeft(deadline));
    if (got <= 0) return quiet = true, false;
    pending.append(buffer, std::size_t(got));
  }
  // The last read may have gone past the body; only n bytes are taken, and the rest begins the
  // next request.
  request.body = pending.substr(0, std::size_t(n));
  pending.erase(0, std::size_t(n));
  return true;
}

void Server::Handle(Request& request, Response& response) {
  try {
    handler_(request, response);
  } catch (const std::bad_alloc&) {
    response = Response();
    error_(response, 500, "out of memory");
  } catch (const std::exception& e) {
    response = Response();
    error_(response, 500, e.what());
  }
}

// Sends the answer (its head alone for a HEAD request); false when the peer
// does not take it. A connection that closes with bytes of the request left
// unread is read to its end for a while first: closing it at once could
// reset it and lose the answer on the way.
bool Server::Answer(Socket& s, const Request& request, Response& response) {
  if (!KeepsAlive(request)) response.close = true;
  std::string head =
      "HTTP/1.1 " + std::to_string(response.status) + " " + Reason(response.status) + "\r\n";
  for (const auto& [n, v] : always_) head += n + ": " + v + "\r\n";
  for (const auto& [n, v] : response.headers) head += n + ": " + v + "\r\n";
  // The length of the full body, for a HEAD request too, where the body itself is left out.
  head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  if (response.close) head += "Connection: close\r\n";
  head += "\r\n";
  const int stall = int(limits_.sendStall.count());
  const bool withBody = request.method != "HEAD";
  bool sent;
  // A small body goes out in one send with its head, and a larger one separately, which spares
  // copying it into a joined string.
  if (withBody && response.body.size() < 65536) {
    sent = s.SendAll(head + response.body, stall);
  } else {
    sent = s.SendAll(head, stall) && (!withBody || s.SendAll(response.body, stall));
  }
  if (!sent || !response.unread) return sent;
  // Ends the sending side first, so the peer sees the answer is complete. The discarding reads
  // share one limit of 2 seconds, so a peer that keeps sending cannot hold the thread longer.
  s.ShutdownSending();
  char buffer[65536];
  const auto until = Clock::now() + std::chrono::seconds(2);
  while (s.Receive(buffer, sizeof buffer, MillisecondsLeft(until)) > 0) {
  }
  return true;
}

}  // namespace xkvcli::http
