// A scripted stand-in for the model service: a real HTTP server on 127.0.0.1 that answers
// the program's four requests from queues of scripted responses and records every request
// it receives. It runs on threads of its own; every public member is safe to call from any
// thread once `start` has returned.
//
//   FakeService svc;
//   svc.start();
//   svc.push(Route::kMessages, Scripted::pieces({"Hello\n", "world\n"}, 50ms));
//   Config cfg; cfg.BaseURL = svc.baseURL(); ...
//   svc.requests()[0].body
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace httplib {
class Server;
}

namespace ostrel::testing {

enum class Route {
  kMessages,    // POST /v1/messages; default answer: 200 "ok\n"
  kChats,       // POST /v1/chats; default answer: 201 {"id":N}, N counting up from 1
  kDeleteChat,  // DELETE /v1/chats/<id>; default answer: 200 with an empty body
  kSkills,      // GET /v1/skills/<name>; default answer: 404
};

// How the end of a body is marked on the wire.
enum class Framing {
  kLength,   // Content-Length
  kChunked,  // Transfer-Encoding: chunked
  kClose,    // neither: the body ends when the connection closes, as in HTTP/1.0
};

struct BodyPiece {
  std::string data;
  std::chrono::milliseconds delay{0};  // pause before the piece is sent
  bool awaitGate = false;  // before the piece is sent, wait for one `releaseGate` (10 s at most)
  int64_t repeat = 1;      // sent this many times in a row (large bodies without the memory)
};

struct Scripted {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<BodyPiece> body;
  std::chrono::milliseconds stall{0};  // pause before the status line and headers
  Framing framing = Framing::kChunked;
  // Close the connection after the last piece with the body unfinished (for kLength and
  // kChunked; with kClose a closed connection is the normal end).
  bool cutShort = false;

  // A whole body in one piece with a Content-Length.
  static Scripted text(int status, std::string body);
  // The same with the content type application/json.
  static Scripted json(int status, std::string body);
  // Status 200, chunked, each piece sent `delay` after the one before.
  static Scripted pieces(std::vector<std::string> pieces,
                         std::chrono::milliseconds delay = std::chrono::milliseconds(0));
};

struct Received {
  std::string method;
  std::string target;  // the path as sent, escapes included
  // Sorted by name. httplib drops headers with an empty value; RawServer shows those.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header, by any letter case of its name; empty when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

class FakeService {
 public:
  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Listens on 127.0.0.1 at `port` (0: a free port the system picks) and serves until
  // `stop`. Fails when the port cannot be had.
  Error start(int port = 0);
  // Ends every stall and delay, drops open connections and waits for the server's threads.
  void stop();

  int port() const { return port_; }
  std::string baseURL() const;  // "http://127.0.0.1:PORT"

  // Queues a response for the next request on the route; queued responses go out in order.
  void push(Route route, Scripted response);
  // Lets one piece waiting with `awaitGate` go.
  void releaseGate();

  std::vector<Received> requests() const;
  // Body pieces written so far, over all responses.
  int64_t piecesSent() const { return piecesSent_.load(); }

  // Called on a server thread with each request as it arrives, before it is answered.
  // Set before `start`.
  void setObserver(std::function<void(const Received&)> observer);

  // Keeps no more requests for requests(), for benchmarks whose requests would fill memory.
  void stopRecording();

 private:
  struct Exchange;
  void handle(Exchange& ex);
  Scripted next(Route route);
  bool pause(std::chrono::milliseconds d);
  bool passGate();

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  int gates_ = 0;
  int64_t nextChatID_ = 1;
  std::map<Route, std::deque<Scripted>> queues_;
  std::vector<Received> received_;
  bool recording_ = true;
  std::function<void(const Received&)> observer_;
  std::atomic<int64_t> piecesSent_{0};
};

// A server that answers every connection on 127.0.0.1 with the same fixed bytes and then
// closes it: for answers cpp-httplib would never send (an HTTP/1.0 status line, a reply
// that is not HTTP at all, informational answers before the real one).
class RawServer {
 public:
  explicit RawServer(std::string answer);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  Error start();
  void stop();
  std::string baseURL() const;  // "http://127.0.0.1:PORT"
  // The request line and headers of every request received, byte for byte.
  std::vector<std::string> requestHeads() const;

 private:
  void serve(int fd);

  const std::string answer_;
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Queues the responses of a script, a JSON object with one list of responses per route:
//
//   {"messages": [{"status": 200, "body": ["Hello\n", "world\n"], "delay_ms": 100}],
//    "chats": [{"status": 201, "body": "{\"id\": 7}"}],
//    "delete_chat": [{"status": 404}],
//    "skills": [{"status": 200, "headers": {"x-skill-summary": "Reviews code"},
//                "body": "# Review\n"}]}
//
// A response has "status" (default 200), "headers" (an object), "body" (a text, or a list
// whose items are texts or {"data": text, "delay_ms": n, "repeat": n}), "delay_ms" (the pause
// before every piece after the first, default 0), "stall_ms" (before the headers), "framing"
// ("length", "chunked" or "close"; default "length" for a text body, else "chunked") and
// "cut_short" (true: the connection is closed with the body unfinished).
Error pushScript(FakeService& svc, std::string_view scriptJson);

// One received request as a compact JSON line without the line feed:
// {"method":..,"target":..,"headers":{lower-case name: value, ...},"body":..}.
std::string receivedJson(const Received& r);

}  // namespace ostrel::testing
