// The scripted fake model service over cpp-httplib, and the reader of its script files.
#include "support/fake_service.h"

#include <httplib.h>
#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "state/json.h"

namespace ostrel::testing {
namespace {

// How long passGate waits for a releaseGate before letting the piece go anyway; a stop ends the
// wait sooner.
constexpr std::chrono::seconds kGateWait(10);
// Content type for a scripted response that sets no Content-Type header of its own.
constexpr std::string_view kTextType = "text/plain; charset=utf-8";
constexpr std::string_view kJsonType = "application/json";

bool sameName(std::string_view a, std::string_view b) { return keyMatches(a, b); }

// Matches on req.path, which has no query string, while Received records the raw target. The
// prefix tests rely on substr returning the whole path when it is shorter, so "/v1/chat" fails
// them. "/v1/chats/" with no id still counts as kDeleteChat.
std::optional<Route> routeOf(std::string_view method, std::string_view path) {
  if (method == "POST" && path == "/v1/messages") return Route::kMessages;
  if (method == "POST" && path == "/v1/chats") return Route::kChats;
  if (method == "DELETE" && path.substr(0, 10) == "/v1/chats/") return Route::kDeleteChat;
  if (method == "GET" && path.substr(0, 11) == "/v1/skills/") return Route::kSkills;
  return std::nullopt;
}

// Headers httplib adds to a received request for its own use.
bool isPseudoHeader(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

// The first Content-Type among the scripted headers wins. handle passes this value to httplib and
// drops every scripted Content-Type header, so the reply carries exactly one.
std::string contentTypeOf(const Scripted& s) {
  for (const auto& [name, value] : s.headers) {
    if (sameName(name, "content-type")) return value;
  }
  return std::string(kTextType);
}

// Bytes the body sends in all, used as the Content-Length under kLength framing. A repeat below 1
// counts as 1, as it does in sendNext. Example: "ab" with repeat 3 and then "c" give 2*3 + 1 = 7.
std::size_t bodySize(const Scripted& s) {
  std::size_t n = 0;
  for (const BodyPiece& p : s.body)
    n += p.data.size() * static_cast<std::size_t>(std::max<int64_t>(1, p.repeat));
  return n;
}

// A body that can go out at once, with its length.
bool isPlain(const Scripted& s) {
  // A pause, gate, repeat, cut or non-length framing needs the streaming path in handle. Only a
  // body with none of them is joined and handed to httplib whole.
  if (s.framing != Framing::kLength || s.cutShort) return false;
  return std::all_of(s.body.begin(), s.body.end(), [](const BodyPiece& p) {
    return p.delay.count() == 0 && !p.awaitGate && p.repeat == 1;
  });
}

}  // namespace

// Holds references, so it lives only for one call of the handler that builds it.
struct FakeService::Exchange {
  const httplib::Request& req;
  httplib::Response& res;
};

// An empty body adds no piece, so the reply has Content-Length 0 and still counts as plain.
Scripted Scripted::text(int status, std::string body) {
  Scripted s;
  s.status = status;
  s.framing = Framing::kLength;
  if (!body.empty()) s.body.push_back({std::move(body)});
  return s;
}

Scripted Scripted::json(int status, std::string body) {
  Scripted s = text(status, std::move(body));
  s.headers.emplace_back("Content-Type", std::string(kJsonType));
  return s;
}

// The first piece never waits: pieces({"a","b","c"}, 50ms) sends "a" at once, then "b" and "c" 50
// ms apart. Framing stays the default, kChunked.
Scripted Scripted::pieces(std::vector<std::string> pieces, std::chrono::milliseconds delay) {
  Scripted s;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    s.body.push_back({std::move(pieces[i]), i == 0 ? std::chrono::milliseconds(0) : delay});
  }
  return s;
}

std::string Received::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (sameName(n, name)) return v;
  }
  return "";
}

bool Received::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return sameName(h.first, name); });
}

// One handler for every method and path, so even requests that routeOf rejects are recorded.
FakeService::FakeService() : server_(std::make_unique<httplib::Server>()) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    Exchange ex{req, res};
    handle(ex);
  };
  server_->Get(".*", handler).Post(".*", handler).Delete(".*", handler);
  server_->Put(".*", handler).Patch(".*", handler);
}

FakeService::~FakeService() { stop(); }

// Binds before the listening thread starts, so baseURL is right as soon as start returns. A failed
// bind leaves port_ at -1 and starts no thread.
Error FakeService::start(int port) {
  port_ = port == 0 ? server_->bind_to_any_port("127.0.0.1")
                    : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
  if (port_ <= 0) return Error("cannot listen on 127.0.0.1:" + std::to_string(port));
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only reaches a server that is already listening.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

void FakeService::stop() {
  // A service never started, or already stopped, has no joinable thread, so the destructor's call
  // then does nothing.
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock before notifying, so a waiting pause or passGate sees it when it rechecks
    // its predicate and returns false at once instead of waiting out its time.
    stopping_ = true;
  }
  wake_.notify_all();
  server_->stop();
  thread_.join();
}

std::string FakeService::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeService::push(Route route, Scripted response) {
  std::lock_guard<std::mutex> lock(mutex_);
  queues_[route].push_back(std::move(response));
}

void FakeService::releaseGate() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Releases are counted, so one made before a piece reaches its gate is not lost: two releases
    // let two gated pieces pass later.
    ++gates_;
  }
  wake_.notify_all();
}

std::vector<Received> FakeService::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

void FakeService::setObserver(std::function<void(const Received&)> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

void FakeService::stopRecording() {
  std::lock_guard<std::mutex> lock(mutex_);
  recording_ = false;
}

// Queued responses come first. Once a route's queue is empty, each further request gets the
// default answer. The chat counter advances under the lock, so concurrent chat creations get
// distinct ids 1, 2, 3 in the order they are served.
Scripted FakeService::next(Route route) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& queue = queues_[route];
  if (!queue.empty()) {
    Scripted s = std::move(queue.front());
    queue.pop_front();
    return s;
  }
  switch (route) {
    case Route::kMessages:
      return Scripted::text(200, "ok\n");
    case Route::kChats:
      return Scripted::json(201, "{\"id\": " + std::to_string(nextChatID_++) + "}");
    case Route::kDeleteChat:
      return Scripted::text(200, "");
    case Route::kSkills:
      break;
  }
  return Scripted::json(404, "{\"error\": \"no such skill\"}");
}

// Waits for the time given; false when the service is stopping.
bool FakeService::pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mutex_);
  // wait_for with a predicate returns the predicate's value. A full wait therefore yields true,
  // and a stop yields false.
  return !wake_.wait_for(lock, d, [this] { return stopping_; });
}

bool FakeService::passGate() {
  std::unique_lock<std::mutex> lock(mutex_);
  // On a time-out with no release the piece still goes out, since only stopping_ gives false. A
  // release seen in time is used up, so each one frees a single piece.
  wake_.wait_for(lock, kGateWait, [this] { return stopping_ || gates_ > 0; });
  if (stopping_) return false;
  if (gates_ > 0) --gates_;
  return true;
}

void FakeService::handle(Exchange& ex) {
  Received r{ex.req.method, ex.req.target, {}, ex.req.body};
  for (const auto& [name, value] : ex.req.headers) {
    if (!isPseudoHeader(name)) r.headers.emplace_back(name, value);
  }
  std::optional<Route> route = routeOf(ex.req.method, ex.req.path);
  {
    // The observer runs on a server thread while mutex_ is held. It must not call members that
    // lock mutex_, such as requests or push.
    std::lock_guard<std::mutex> lock(mutex_);
    if (recording_) received_.push_back(r);
    if (observer_) observer_(r);
  }
  if (!route) {
    ex.res.status = 404;
    ex.res.set_content("no such route\n", std::string(kTextType));
    return;
  }

  // Shared because httplib calls the content providers below after handle returns, so the script
  // and the progress must outlive this frame.
  auto script = std::make_shared<Scripted>(next(*route));
  if (script->stall.count() > 0 && !pause(script->stall)) return;
  ex.res.status = script->status;
  // Content-Type is left out here because set_content and the content providers set the type
  // themselves.
  for (const auto& [name, value] : script->headers) {
    if (!sameName(name, "content-type")) ex.res.set_header(name, value);
  }

  std::string type = contentTypeOf(*script);
  if (isPlain(*script)) {
    std::string whole;
    for (const BodyPiece& p : script->body) whole += p.data;
    ex.res.set_content(whole, type);
    piecesSent_ += static_cast<int64_t>(script->body.size());
    return;
  }

  // Where the body stands: the piece, and how often it went out already.
  struct Progress {
    std::size_t piece = 0;
    int64_t sent = 0;
  };
  auto at = std::make_shared<Progress>();
  auto spent = [script, at] { return at->piece >= script->body.size(); };
  // Sends the next piece; false once the pieces are spent or the service is stopping.
  auto sendNext = [this, script, at, spent](httplib::DataSink& sink) {
    if (spent()) return false;
    const BodyPiece& piece = script->body[at->piece];
    // The delay and the gate apply once per piece, before its first repetition. A piece with delay
    // 100 ms and repeat 3 pauses once, then is written in three successive provider calls.
    if (at->sent == 0) {
      if (piece.delay.count() > 0 && !pause(piece.delay)) return false;
      if (piece.awaitGate && !passGate()) return false;
    }
    ++piecesSent_;  // counted first: the client may see the piece before write() returns
    // An empty piece writes nothing yet still counts and advances, so a piece can carry only a
    // delay or a gate. A failed write ends the response.
    if (!piece.data.empty() && !sink.write(piece.data.data(), piece.data.size())) return false;
    if (++at->sent >= piece.repeat) {
      at->sent = 0;
      ++at->piece;
    }
    return true;
  };
  switch (script->framing) {
    case Framing::kLength:
      // Declaring one byte more than is sent makes a cut-short reply end early. For pieces "ab"
      // and "cd" the header says 5, four bytes go out, then sendNext returns false and the
      // connection drops. Each call writes a whole piece and ignores the offset httplib passes.
      ex.res.set_content_provider(
          bodySize(*script) + (script->cutShort ? 1 : 0), type,
          [sendNext](std::size_t, std::size_t, httplib::DataSink& sink) { return sendNext(sink); });
      break;
    case Framing::kChunked:
    case Framing::kClose: {
      auto provider = [sendNext, script, spent](std::size_t, httplib::DataSink& sink) {
        if (spent()) {
          // Without a length the body ends when the connection closes, and httplib
          // closes it only when the provider gives up.
          if (script->cutShort || script->framing == Framing::kClose) return false;
          // Reached only for kChunked without cutShort; done writes the closing chunk.
          sink.done();
          return true;
        }
        return sendNext(sink);
      };
      if (script->framing == Framing::kChunked) {
        ex.res.set_chunked_content_provider(type, provider);
      } else {
        ex.res.set_content_provider(type, provider);
      }
      break;
    }
  }
}

std::vector<std::string> RawServer::requestHeads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return heads_;
}

std::string RawServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

namespace {

using simdjson::dom::element;
using simdjson::dom::object;

Error scriptError(std::string_view what) { return Error("script: " + std::string(what)); }

// A missing key and a value that is not an integer both give 0, so a malformed "delay_ms" or
// "stall_ms" means no pause.
std::chrono::milliseconds millisField(object o, std::string_view key) {
  int64_t ms = 0;
  if (o[key].get_int64().get(ms) != simdjson::SUCCESS) ms = 0;
  return std::chrono::milliseconds(ms);
}

Error readBody(element body, std::chrono::milliseconds delay, Scripted* s) {
  std::string_view text;
  // A text body becomes one piece and selects length framing; a later "framing" field in
  // readResponse can still override it.
  if (body.get_string().get(text) == simdjson::SUCCESS) {
    s->body.push_back({std::string(text)});
    s->framing = Framing::kLength;
    return {};
  }
  simdjson::dom::array items;
  if (body.get_array().get(items) != simdjson::SUCCESS)
    return scriptError("\"body\" must be a text or a list");
  for (element item : items) {
    BodyPiece piece;
    // The response-level delay spaces the pieces after the first, and an item's own "delay_ms"
    // replaces it, even on the first. Example: "delay_ms": 100 with items "a",
    // {"data":"b","delay_ms":0}, "c" pauses only before "c".
    piece.delay = s->body.empty() ? std::chrono::milliseconds(0) : delay;
    object o;
    if (item.get_string().get(text) == simdjson::SUCCESS) {
      piece.data = text;
    } else if (item.get_object().get(o) == simdjson::SUCCESS &&
               o["data"].get_string().get(text) == simdjson::SUCCESS) {
      piece.data = text;
      if (o["delay_ms"].error() == simdjson::SUCCESS) piece.delay = millisField(o, "delay_ms");
      // A missing, non-integer or non-positive repeat becomes 1.
      if (o["repeat"].get_int64().get(piece.repeat) != simdjson::SUCCESS || piece.repeat < 1)
        piece.repeat = 1;
    } else {
      return scriptError("a body piece must be a text or {\"data\": text, \"delay_ms\": n}");
    }
    s->body.push_back(std::move(piece));
  }
  return {};
}

Error readResponse(element e, Scripted* s) {
  object o;
  if (e.get_object().get(o) != simdjson::SUCCESS)
    return scriptError("a response must be an object");
  // A missing status means 200, but a present non-integer one is an error, not a fallback.
  int64_t status = 200;
  if (o["status"].error() == simdjson::SUCCESS &&
      o["status"].get_int64().get(status) != simdjson::SUCCESS)
    return scriptError("\"status\" must be an integer");
  s->status = static_cast<int>(status);
  s->stall = millisField(o, "stall_ms");
  object headers;
  // A "headers" value that is not an object is ignored; inside one, any value that is not a text
  // fails the response.
  if (o["headers"].get_object().get(headers) == simdjson::SUCCESS) {
    for (auto field : headers) {
      std::string_view value;
      if (field.value.get_string().get(value) != simdjson::SUCCESS)
        return scriptError("header values must be texts");
      s->headers.emplace_back(std::string(field.key), std::string(value));
    }
  }
  // Read before "framing", so an explicit framing overrides the one the body picked. A list body
  // keeps the Scripted default, chunked.
  if (element body; o["body"].get(body) == simdjson::SUCCESS) {
    if (Error err = readBody(body, millisField(o, "delay_ms"), s)) return err;
  }
  std::string_view framing;
  if (o["framing"].get_string().get(framing) == simdjson::SUCCESS) {
    if (framing == "length") {
      s->framing = Framing::kLength;
    } else if (framing == "chunked") {
      s->framing = Framing::kChunked;
    } else if (framing == "close") {
      s->framing = Framing::kClose;
    } else {
      return scriptError("\"framing\" must be \"length\", \"chunked\" or \"close\"");
    }
  }
  bool cut = false;
  if (o["cut_short"].get_bool().get(cut) == simdjson::SUCCESS) s->cutShort = cut;
  return {};
}

}  // namespace

// Responses are pushed as they are read, so after an error the ones before it stay queued. Each
// list keeps its order, so a route's first scripted response answers its first request.
Error pushScript(FakeService& svc, std::string_view scriptJson) {
  simdjson::dom::parser parser;
  element root;
  if (Error err = parseJson(parser, scriptJson, &root)) return scriptError(err.message());
  object routes;
  if (root.get_object().get(routes) != simdjson::SUCCESS) return scriptError("not a JSON object");
  const std::pair<std::string_view, Route> kRoutes[] = {{"messages", Route::kMessages},
                                                        {"chats", Route::kChats},
                                                        {"delete_chat", Route::kDeleteChat},
                                                        {"skills", Route::kSkills}};
  for (auto field : routes) {
    auto known = std::find_if(std::begin(kRoutes), std::end(kRoutes),
                              [&](const auto& r) { return r.first == field.key; });
    if (known == std::end(kRoutes))
      return scriptError("unknown route \"" + std::string(field.key) + "\"");
    simdjson::dom::array list;
    if (field.value.get_array().get(list) != simdjson::SUCCESS)
      return scriptError("each route holds a list of responses");
    for (element e : list) {
      Scripted s;
      if (Error err = readResponse(e, &s)) return err;
      svc.push(known->second, std::move(s));
    }
  }
  return {};
}

// Names are lower-cased into a map, which sorts them. Because emplace never overwrites, names that
// differ only in case keep the first value: "Accept: a" then "accept: b" yield "accept": "a".
std::string receivedJson(const Received& r) {
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : r.headers) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    headers.emplace(lower, value);
  }
  std::string line;
  JsonWriter w(&line);
  w.beginObject();
  w.key("method");
  w.string(r.method);
  w.key("target");
  w.string(r.target);
  w.key("headers");
  w.beginObject();
  for (const auto& [name, value] : headers) {
    w.key(name);
    w.string(value);
  }
  w.endObject();
  w.key("body");
  w.string(r.body);
  w.endObject();
  return line;
}

}  // namespace ostrel::testing
