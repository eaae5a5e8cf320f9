// The libcurl wrapper: a fresh easy handle per exchange, callbacks that gather the status,
// the headers and the body, and the progress callback that enforces the idle time-out and
// cancellation on the calling thread.
#include "service/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "base/text.h"
#include "platform/dynlib.h"
#include "platform/env.h"
#include "platform/io.h"

namespace ostrel {
namespace {

using Clock = std::chrono::steady_clock;

// Big reads keep the per-piece cost low on fast local streams.
constexpr long kReceiveBufferSize = 256 * 1024;

// More header bytes than any real answer carries; a peer that sends more is refused
// rather than held in memory.
constexpr std::size_t kHeaderBytesLimit = 256 * 1024;

// libcurl's own connect time-out (300 s by default) would cut short the longer idle
// time-out of a message request, so the connection phase gets no limit of its own.
constexpr long kNoConnectTimeoutMs = 24L * 60 * 60 * 1000;

// libcurl is loaded on the first exchange instead of being linked: loading it with the TLS
// libraries it pulls in would cost every start of the program milliseconds and megabytes,
// though most runs make their first request long after start-up, or never.
struct CurlApi {
  decltype(&::curl_global_init) globalInit;
  decltype(&::curl_easy_init) easyInit;
  decltype(&::curl_easy_setopt) easySetopt;
  decltype(&::curl_easy_perform) easyPerform;
  decltype(&::curl_easy_cleanup) easyCleanup;
  decltype(&::curl_easy_strerror) easyStrerror;
  decltype(&::curl_slist_append) slistAppend;
  decltype(&::curl_slist_free_all) slistFreeAll;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) urlSet;
  decltype(&::curl_url_cleanup) urlCleanup;
  decltype(&::curl_url_strerror) urlStrerror;
};

CurlApi curlApi;

template <typename Fn>
bool bind(void* library, const char* name, Fn* fn) {
  *fn = reinterpret_cast<Fn>(platform::findSymbol(library, name));
  return *fn != nullptr;
}

Error loadCurl() {
  void* lib = nullptr;
  if (Error err = platform::loadLibrary(platform::kCurlLibraryName, &lib)) return err;
  CurlApi& a = curlApi;
  bool complete =
      bind(lib, "curl_global_init", &a.globalInit) && bind(lib, "curl_easy_init", &a.easyInit) &&
      bind(lib, "curl_easy_setopt", &a.easySetopt) &&
      bind(lib, "curl_easy_perform", &a.easyPerform) &&
      bind(lib, "curl_easy_cleanup", &a.easyCleanup) &&
      bind(lib, "curl_easy_strerror", &a.easyStrerror) &&
      bind(lib, "curl_slist_append", &a.slistAppend) &&
      bind(lib, "curl_slist_free_all", &a.slistFreeAll) && bind(lib, "curl_url", &a.url) &&
      bind(lib, "curl_url_set", &a.urlSet) && bind(lib, "curl_url_cleanup", &a.urlCleanup) &&
      bind(lib, "curl_url_strerror", &a.urlStrerror);
  if (!complete)
    return Error(std::string(platform::kCurlLibraryName) + " is too old: a function is missing");
  if (a.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK)
    return Error("the HTTP library could not be initialised");
  return {};
}

// Loads and initialises libcurl once; the error stays for every later exchange.
const Error& curlReady() {
  static std::once_flag once;
  static Error failure;
  std::call_once(once, [] { failure = loadCurl(); });
  return failure;
}

const CurlApi& curl() { return curlApi; }

struct EasyDeleter {
  void operator()(CURL* h) const { curl().easyCleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl().urlCleanup(u); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl().slistFreeAll(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

Error checkHeader(const HttpHeader& h) {
  bool nameOk = !h.name.empty() && std::all_of(h.name.begin(), h.name.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
  if (!nameOk) return Error(fmt::format("invalid header name {}", quote(h.name)));
  if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return Error(fmt::format("invalid value for header {}", h.name));
  return {};
}

bool hasHeaderNamed(const std::vector<HttpHeader>& headers, std::string_view lowerName) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const HttpHeader& h) { return asciiLower(h.name) == lowerName; });
}

// The caller's headers, and blank entries that keep libcurl from adding headers of its
// own: "Expect: 100-continue" would hold the body back for a second, and the defaults for
// Accept and Content-Type would say more than the caller did.
Error buildHeaderList(const std::vector<HttpHeader>& headers, HeaderList* list) {
  curl_slist* raw = nullptr;
  auto add = [&](const std::string& line) { raw = curl().slistAppend(raw, line.c_str()); };
  for (const HttpHeader& h : headers) {
    if (Error err = checkHeader(h)) {
      list->reset(raw);
      return err;
    }
    // "Name:" with nothing after it would remove the header; "Name;" sends it empty.
    add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  for (const char* name : {"expect", "accept", "content-type"}) {
    if (!hasHeaderNamed(headers, name)) add(std::string(name) + ":");
  }
  list->reset(raw);
  return {};
}

// The scheme an address names, in lower case; empty when it names none.
std::string schemeOf(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(url[0])))
    return "";
  for (std::size_t i = 1; i < colon; ++i) {
    auto c = static_cast<unsigned char>(url[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return "";
  }
  return asciiLower(url.substr(0, colon));
}

// Whether the port of an address that has one is written in digits (whatever its value).
bool portIsDigits(std::string_view url) {
  std::size_t hostStart = url.find("//");
  hostStart = hostStart == std::string_view::npos ? 0 : hostStart + 2;
  std::string_view authority = url.substr(hostStart, url.find('/', hostStart) - hostStart);
  std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || authority.find(']', colon) != std::string_view::npos)
    return false;
  std::string_view port = authority.substr(colon + 1);
  return !port.empty() &&
         std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Parses the address. Some addresses are well-formed but nothing can be sent to them:
// one with no scheme at all ("/v1/messages" from an empty base address), one with a scheme
// other than http and https ("localhost:8080/v1/messages"), one whose port is beyond 65535.
// Those count as no answer, not as a request that cannot be built.
Error parseUrl(const std::string& url, UrlHandle* parsed, HttpOutcome* failure) {
  *failure = HttpOutcome::kInvalidRequest;
  auto bad = [&](std::string_view why) {
    return Error(fmt::format("invalid address {}: {}", quote(url), why));
  };
  if (std::any_of(url.begin(), url.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
    return bad("control character in the address");
  parsed->reset(curl().url());
  if (!*parsed) return bad("out of memory");
  CURLUcode rc = curl().urlSet(parsed->get(), CURLUPART_URL, url.c_str(), 0);
  if (rc == CURLUE_OK) return {};
  std::string scheme = schemeOf(url);
  bool relative = scheme.empty() && url.find(':') >= url.find('/');
  bool otherScheme = !scheme.empty() && scheme != "http" && scheme != "https";
  if (relative || otherScheme) {
    *failure = HttpOutcome::kNoAnswer;
    return Error(fmt::format("unsupported protocol scheme {}", quote(scheme)));
  }
  if (rc == CURLUE_BAD_PORT_NUMBER && portIsDigits(url)) {
    *failure = HttpOutcome::kNoAnswer;
    return Error(curl().urlStrerror(rc));
  }
  return bad(curl().urlStrerror(rc));
}

enum class Stop { kNone, kByCaller, kIdle, kCancelled, kHeadersTooLarge };

// Everything the callbacks share during one exchange.
struct Transfer {
  const HttpRequest& request;
  const HttpBodyFn& onBody;
  HttpResponse response;
  bool answered = false;  // the final header block has ended
  std::size_t headerBytes = 0;
  Clock::time_point lastRead = Clock::now();
  Stop stop = Stop::kNone;
};

int parseStatus(std::string_view statusLine) {
  std::size_t space = statusLine.find(' ');
  if (space == std::string_view::npos) return 0;
  int status = 0;
  for (std::size_t i = space + 1; i < statusLine.size() && i < space + 4; ++i) {
    char c = statusLine[i];
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

void onHeaderLine(Transfer* t, std::string_view line) {
  if (t->answered) return;  // trailers after a chunked body
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  HttpResponse& r = t->response;
  if (line.substr(0, 5) == "HTTP/") {
    r.status = parseStatus(line);
    r.headers.clear();
  } else if (line.empty()) {
    t->answered = r.status >= 200;  // 1xx answers are followed by the real one
  } else if ((line.front() == ' ' || line.front() == '\t') && !r.headers.empty()) {
    r.headers.back().value.append(" ").append(trimBlanks(line));
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    r.headers.push_back(
        {asciiLower(line.substr(0, colon)), std::string(trimBlanks(line.substr(colon + 1)))});
  }
}

size_t headerCallback(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->headerBytes += size * count;
  if (t->headerBytes > kHeaderBytesLimit) {
    t->stop = Stop::kHeadersTooLarge;
    return 0;
  }
  onHeaderLine(t, std::string_view(data, size * count));
  return size * count;
}

// Returning less than the piece's size makes libcurl end the exchange.
size_t writeCallback(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view piece(data, size * count);
  t->answered = true;
  t->lastRead = Clock::now();
  if (t->onBody) {
    bool more = t->onBody(t->response, piece);
    // The idle time-out measures the peer's silence, not the time the caller took.
    t->lastRead = Clock::now();
    if (more) return piece.size();
    t->stop = Stop::kByCaller;
    return 0;
  }
  std::string& body = t->response.body;
  std::size_t room = t->request.bodyLimit - body.size();
  body.append(piece.substr(0, room));
  if (piece.size() < room) return piece.size();
  t->stop = Stop::kByCaller;
  return 0;
}

int progressCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request.cancel && t->request.cancel->load()) {
    t->stop = Stop::kCancelled;
    return 1;
  }
  auto idle = t->request.idleTimeout;
  if (idle.count() > 0 && Clock::now() - t->lastRead >= idle) {
    t->stop = Stop::kIdle;
    return 1;
  }
  return 0;
}

void setMethodAndBody(CURL* h, const HttpRequest& req) {
  if (req.method == "GET" && req.body.empty()) {
    curl().easySetopt(h, CURLOPT_HTTPGET, 1L);
    return;
  }
  if (req.method == "HEAD") {
    curl().easySetopt(h, CURLOPT_NOBODY, 1L);
    return;
  }
  if (req.method != "POST") curl().easySetopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "POST" || !req.body.empty()) {
    curl().easySetopt(h, CURLOPT_POST, 1L);
    curl().easySetopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl().easySetopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
}

// Hosts reached without a proxy: those the environment names, and always the loopback
// addresses, which no proxy can reach on the program's behalf.
const std::string& noProxyList() {
  static const std::string list = [] {
    std::string hosts =
        platform::getEnv("no_proxy").value_or(platform::getEnv("NO_PROXY").value_or(""));
    if (!hosts.empty()) hosts += ",";
    return hosts + "localhost,127.0.0.1,::1";
  }();
  return list;
}

void configure(CURL* h, const HttpRequest& req, CURLU* url, curl_slist* headers, Transfer* t,
               char* errorBuffer) {
  curl().easySetopt(h, CURLOPT_CURLU, url);
  curl().easySetopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easySetopt(h, CURLOPT_NOPROXY, noProxyList().c_str());
  curl().easySetopt(h, CURLOPT_NOSIGNAL, 1L);
  curl().easySetopt(h, CURLOPT_HTTPHEADER, headers);
  curl().easySetopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl().easySetopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl().easySetopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  curl().easySetopt(h, CURLOPT_CONNECTTIMEOUT_MS, kNoConnectTimeoutMs);
  if (req.timeout.count() > 0)
    curl().easySetopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  setMethodAndBody(h, req);
  curl().easySetopt(h, CURLOPT_HEADERFUNCTION, headerCallback);
  curl().easySetopt(h, CURLOPT_HEADERDATA, t);
  curl().easySetopt(h, CURLOPT_WRITEFUNCTION, writeCallback);
  curl().easySetopt(h, CURLOPT_WRITEDATA, t);
  curl().easySetopt(h, CURLOPT_NOPROGRESS, 0L);
  curl().easySetopt(h, CURLOPT_XFERINFOFUNCTION, progressCallback);
  curl().easySetopt(h, CURLOPT_XFERINFODATA, t);
}

std::string failureText(const Transfer& t, CURLcode rc, const char* errorBuffer) {
  switch (t.stop) {
    case Stop::kIdle:
      return fmt::format("idle time-out: nothing received for {}",
                         durationText(t.request.idleTimeout));
    case Stop::kCancelled:
      return "request cancelled";
    case Stop::kHeadersTooLarge:
      return fmt::format("the answer's headers exceed {} bytes", kHeaderBytesLimit);
    default:
      return errorBuffer[0] != '\0' ? errorBuffer : curl().easyStrerror(rc);
  }
}

HttpResponse fail(HttpOutcome outcome, Error err) {
  HttpResponse r;
  r.outcome = outcome;
  r.err = std::move(err);
  return r;
}

}  // namespace

std::string_view HttpResponse::header(std::string_view lowerName) const {
  for (const HttpHeader& h : headers) {
    if (h.name == lowerName) return h.value;
  }
  return {};
}

HttpResponse performHttp(const HttpRequest& request, const HttpBodyFn& onBody) {
  if (const Error& err = curlReady()) return fail(HttpOutcome::kNoAnswer, err);
  UrlHandle url;
  HttpOutcome urlFailure;
  if (Error err = parseUrl(request.url, &url, &urlFailure)) return fail(urlFailure, err);
  HeaderList headers;
  if (Error err = buildHeaderList(request.headers, &headers))
    return fail(HttpOutcome::kInvalidRequest, err);
  EasyHandle easy(curl().easyInit());
  if (!easy) return fail(HttpOutcome::kNoAnswer, Error("the HTTP library could not start"));

  Transfer t{request, onBody, {}};
  char errorBuffer[CURL_ERROR_SIZE] = {};
  configure(easy.get(), request, url.get(), headers.get(), &t, errorBuffer);
  t.lastRead = Clock::now();
  CURLcode rc = curl().easyPerform(easy.get());

  HttpResponse response = std::move(t.response);
  if (rc == CURLE_OK || t.stop == Stop::kByCaller) return response;
  response.outcome = t.answered ? HttpOutcome::kBodyFailed : HttpOutcome::kNoAnswer;
  if (!t.answered) {
    response.status = 0;
    response.headers.clear();
  }
  response.err = Error(failureText(t, rc, errorBuffer));
  return response;
}

std::string escapePathSegment(std::string_view segment) {
  static constexpr char kHexUpper[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(segment.size());
  for (char ch : segment) {
    auto c = static_cast<unsigned char>(ch);
    bool plain = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
                 std::string_view("-_.~$&+:=@").find(ch) != std::string_view::npos;
    if (plain) {
      escaped.push_back(ch);
    } else {
      escaped.push_back('%');
      escaped.push_back(kHexUpper[c >> 4]);
      escaped.push_back(kHexUpper[c & 0xF]);
    }
  }
  return escaped;
}

}  // namespace ostrel
