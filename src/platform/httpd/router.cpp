/*
 * Turns textual patterns such as "GET /items/{id}" into routes and picks the one that answers each
 * request. Registration parses a pattern, rejects it if it conflicts with an earlier route, and
 * files it in a per-method segment tree, plus an exact-path index when the pattern is plain
 * literals. Serving tries that index, then the trees, and ends in the route's middleware and
 * handler, a redirect, a 405 or a 404. Groups only rewrite their own notation and prefix before
 * registering with the same router. Nothing here locks, so registration has to be finished before
 * requests are served concurrently.
 */
#include "platform/httpd/router.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "platform/fs/paths.hpp"
#include "platform/httpd/http_server_internal.hpp"

namespace malvoss::platform::httpd {

namespace {
// A step that has nothing left to run still owes its caller something to await; this empty
// coroutine is that.
Awaitable<void> chain_done() { co_return; }
}  // namespace

// Not a coroutine: it hands back the next step's own awaitable, so a step of the chain costs one
// frame, not two.
Awaitable<void> Next::operator()() {
  // An aborted response stops the chain here: later middleware and the handler are not started,
  // while steps already suspended in next() still resume afterwards.
  if (res_->aborted()) return chain_done();
  // The position moves on before the step runs, because the step gets this same object and its own
  // next() call must reach the following step.
  if (chain_ && pos_ < chain_->size()) return (*chain_)[pos_++](*req_, *res_, *this);
  if (handler_ && *handler_) {
    // The handler is cleared before it is called, so a middleware that calls next() again gets
    // chain_done() rather than a second run of the handler.
    const Handler* h = handler_;
    handler_ = nullptr;
    return (*h)(*req_, *res_);
  }
  return chain_done();
}

namespace {

// One piece of a pattern between slashes. "/a/{id}/" becomes literal "a", wild "id", and a last
// segment that is wild and multi with an empty name.
struct Segment {
  std::string s;  // literal text (unescaped), "/" for {$}, or the wildcard's name
  bool wild = false;
  // Matches the whole rest of the path, slashes included. The parser allows it only as the last
  // segment and sets wild along with it.
  bool multi = false;
};

struct Pattern {
  std::string text;
  std::string method;  // "" = every method
  std::vector<Segment> segs;
};

// How the sets of requests matched by two patterns relate, read from the first to the second:
// more_general means the first matches everything the second does and more.
enum class Rel { equivalent, more_general, more_specific, disjoint, overlaps };

Rel inverse(Rel r) {
  if (r == Rel::more_general) return Rel::more_specific;
  if (r == Rel::more_specific) return Rel::more_general;
  return r;
}

// Merges the relations of two independent parts, such as two segments or method and path.
// Equivalent changes nothing and disjoint wins over the rest, since one part that can't agree
// rules out a common request. More general in one part and more specific in the other gives
// overlaps: neither pattern contains the other.
Rel combine(Rel a, Rel b) {
  switch (a) {
    case Rel::equivalent: return b;
    case Rel::disjoint: return Rel::disjoint;
    case Rel::overlaps: return b == Rel::disjoint ? Rel::disjoint : Rel::overlaps;
    case Rel::more_general:
    case Rel::more_specific:
      if (b == Rel::equivalent) return a;
      if (b == inverse(a)) return Rel::overlaps;
      return b;
  }
  return Rel::disjoint;
}

Rel compare_segments(const Segment& a, const Segment& b) {
  if (a.multi && b.multi) return Rel::equivalent;
  if (a.multi) return Rel::more_general;
  if (b.multi) return Rel::more_specific;
  if (a.wild && b.wild) return Rel::equivalent;
  // A single wildcard doesn't take the bare trailing slash that {$} stands for, so "/a/{x}" and
  // "/a/{$}" share no path.
  if (a.wild) return b.s == "/" ? Rel::disjoint : Rel::more_general;
  if (b.wild) return a.s == "/" ? Rel::disjoint : Rel::more_specific;
  return a.s == b.s ? Rel::equivalent : Rel::disjoint;
}

// Compares segment by segment and stops at the first disjoint pair. "/a/{x}" against "/{y}/b"
// gives more_specific, then more_general, which combine to overlaps: both match "/a/b".
Rel compare_paths(const Pattern& p1, const Pattern& p2) {
  const bool m1 = !p1.segs.empty() && p1.segs.back().multi;
  const bool m2 = !p2.segs.empty() && p2.segs.back().multi;
  // Without a multi wildcard a pattern matches one fixed number of segments, so different lengths
  // can't meet.
  if (p1.segs.size() != p2.segs.size() && !m1 && !m2) return Rel::disjoint;
  Rel rel = Rel::equivalent;
  std::size_t i = 0;
  for (; i < p1.segs.size() && i < p2.segs.size(); ++i) {
    rel = combine(rel, compare_segments(p1.segs[i], p2.segs[i]));
    if (rel == Rel::disjoint) return rel;
  }
  if (i == p1.segs.size() && i == p2.segs.size()) return rel;
  // The shorter pattern's multi wildcard also covers the segments the loop didn't reach: "/a/"
  // against "/a/b/c" is more_general. If the shorter one has no multi, as with "/a" against "/a/",
  // the two are disjoint.
  if (p1.segs.size() < p2.segs.size() && m1) return combine(rel, Rel::more_general);
  if (p2.segs.size() < p1.segs.size() && m2) return combine(rel, Rel::more_specific);
  return Rel::disjoint;
}

Rel compare_methods(const Pattern& p1, const Pattern& p2) {
  if (p1.method == p2.method) return Rel::equivalent;
  if (p1.method.empty()) return Rel::more_general;
  if (p2.method.empty()) return Rel::more_specific;
  // GET counts as covering HEAD, so "GET /x" and "HEAD /x" can both be registered, the HEAD one
  // being the more specific.
  if (p1.method == "GET" && p2.method == "HEAD") return Rel::more_general;
  if (p2.method == "GET" && p1.method == "HEAD") return Rel::more_specific;
  return Rel::disjoint;
}

// Two patterns may coexist if no request matches both or if one is strictly more specific. "GET
// /{x}" and "/a" conflict: the first is narrower by method, the second by path, so neither has
// precedence for GET /a. Impl::match relies on this when it takes the first tree that hits.
bool conflicts(const Pattern& p1, const Pattern& p2) {
  Rel m = compare_methods(p1, p2);
  if (m == Rel::disjoint) return false;
  Rel r = combine(m, compare_paths(p1, p2));
  return r == Rel::equivalent || r == Rel::overlaps;
}

bool valid_method(std::string_view m) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !m.empty() && std::all_of(m.begin(), m.end(), [](char c) {
    // The cast matters: passing a negative char to isalnum is undefined behaviour.
    return std::isalnum(static_cast<unsigned char>(c)) || kSpecials.find(c) != std::string_view::npos;
  });
}

bool valid_wildcard_name(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x80 up count as letters, which lets UTF-8 names through. Digits are accepted
    // after the first character: "id2" passes, "2id" doesn't.
    const bool letter = std::isalpha(c) || c == '_' || c >= 0x80;
    if (!letter && !(i > 0 && std::isdigit(c))) return false;
  }
  return true;
}

// Text whose escapes can't be decoded is used as it stands instead of failing the pattern or the
// request.
std::string unescape_or_raw(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);
  auto u = url::path_unescape(s);
  return u ? std::move(*u) : std::string(s);
}

[[noreturn]] void bad_pattern(std::string_view text, std::string_view why) {
  throw std::invalid_argument("parsing \"" + std::string(text) + "\": " + std::string(why));
}

// Go's parsePattern (without host patterns).
Pattern parse_pattern(std::string_view text) {
  Pattern p;
  p.text = std::string(text);
  if (text.empty()) bad_pattern(text, "empty pattern");
  std::string_view rest = text;
  // The method is optional. It ends at the first space or tab, and further blanks before the path
  // are skipped.
  if (auto i = rest.find_first_of(" \t"); i != std::string_view::npos) {
    p.method = std::string(rest.substr(0, i));
    rest.remove_prefix(i + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!valid_method(p.method)) bad_pattern(text, "invalid method \"" + p.method + "\"");
  }
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) bad_pattern(text, "host/path missing /");
  if (slash != 0) bad_pattern(text, "host patterns are not supported");
  // A brace-free path has to equal its cleaned form, so "/a//b" is refused. Cleaning drops a
  // trailing slash, which is put back first so that "/a/" still passes.
  if (rest.find('{') == std::string_view::npos) {
    std::string cleaned = path::clean(rest);
    if (rest.size() > 1 && rest.back() == '/' && cleaned != "/") cleaned += '/';
    if (cleaned != rest) bad_pattern(text, "non-CONNECT pattern with unclean path can never match");
  }
  std::set<std::string, std::less<>> seen;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the "/"
    // A pattern ending in "/" matches everything below it. The empty name tells match_path and
    // serve that there is no value to capture.
    if (rest.empty()) {
      p.segs.push_back({"", true, true});
      break;
    }
    auto i = rest.find('/');
    if (i == std::string_view::npos) i = rest.size();
    std::string_view seg = rest.substr(0, i);
    rest.remove_prefix(i);
    if (seg.find('{') == std::string_view::npos) {
      // Literals are stored unescaped because match_path compares them with decoded request
      // segments: "/a%20b" is kept as "a b".
      p.segs.push_back({unescape_or_raw(seg), false, false});
      continue;
    }
    if (seg.front() != '{') bad_pattern(text, "bad wildcard segment (must start with '{')");
    if (seg.back() != '}') bad_pattern(text, "bad wildcard segment (must end with '}')");
    // Having passed both checks, the segment holds at least "{}", so size() - 2 can't wrap around.
    std::string_view inner = seg.substr(1, seg.size() - 2);
    if (inner == "$") {
      if (!rest.empty()) bad_pattern(text, "{$} not at end");
      p.segs.push_back({"/", false, false});
      break;
    }
    bool multi = false;
    if (inner.ends_with("...")) {
      multi = true;
      inner.remove_suffix(3);
      if (!rest.empty()) bad_pattern(text, "{...} wildcard not at end");
    }
    std::string name(inner);
    // An empty name is reserved for the trailing-slash wildcard, so a written wildcard must have
    // one.
    if (name.empty()) bad_pattern(text, "empty wildcard");
    if (!valid_wildcard_name(name)) bad_pattern(text, "bad wildcard name \"" + name + "\"");
    if (!seen.insert(name).second) bad_pattern(text, "duplicate wildcard name \"" + name + "\"");
    p.segs.push_back({std::move(name), true, multi});
  }
  return p;
}

// Go's cleanPath: path.Clean with a trailing slash kept.
std::string clean_path(std::string_view p) {
  if (p.empty()) return "/";
  std::string withslash = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = path::clean(withslash);
  if (withslash.back() == '/' && np != "/") np += '/';
  return np;
}

// Decides without building a string whether clean_path has work to do: a missing leading slash, an
// empty segment inside the path, or a "." or ".." segment. A single trailing slash is fine.
bool needs_clean(std::string_view p) {
  if (p.empty() || p.front() != '/') return true;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    std::string_view next = p.substr(i + 1);
    if (next.starts_with("/")) return true;
    auto seg = next.substr(0, next.find('/'));
    if (seg == "." || seg == "..") return true;
  }
  return false;
}

}  // namespace

// A registered pattern with the middleware fixed at registration: the router's first, then the
// group's.
struct Route {
  Pattern pattern;
  std::vector<Middleware> chain;
  Handler handler;
};

// A tree node reached by one segment. Wildcard names aren't kept here, because "/{a}/x" and
// "/{b}/y" share the wild node; serve reads the names from the matched route's own pattern.
struct Node {
  // Null on nodes that are only passed through on the way to longer patterns. Routes are owned by
  // Impl::routes.
  const Route* route = nullptr;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
  std::unique_ptr<Node> wild;
  std::unique_ptr<Node> multi;
};

// Being transparent, it lets the literal index be searched with a string_view, without building a
// std::string per request.
struct PathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct Router::Impl {
  RouterOptions opt;
  std::vector<Middleware> global;
  // Owns the routes. The trees and the literal index hold raw pointers to them, which stay valid
  // when this vector grows because each route has its own allocation.
  std::vector<std::unique_ptr<Route>> routes;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> trees;  // by method; "" = any
  // The routes whose pattern has a method and a path of plain literal segments, by that path.
  // A request with that method and that very path (nothing to unescape or clean) gets the route
  // the tree would give it: literal segments are tried before wildcards at every depth, and the
  // method's own tree before the others.
  std::unordered_map<std::string, std::vector<const Route*>, PathHash, std::equal_to<>> literal;

  static bool literal_pattern(const Pattern& p) {
    if (p.method.empty() || p.segs.empty()) return false;
    // A method can't contain "/", so the first slash in the text is where the path starts.
    const std::string_view path = std::string_view(p.text).substr(p.text.find('/'));
    if (path.find_first_of("{%") != std::string_view::npos) return false;
    // This leaves out trailing-slash patterns too: "/a/" has no brace but ends in a multi
    // wildcard, so it matches more than its own text.
    return std::none_of(p.segs.begin(), p.segs.end(), [](const Segment& s) { return s.wild || s.multi; });
  }

  // The keys are raw pattern text, so an escaped path is left to the trees, which decode it. Only
  // the exact method counts: a HEAD request isn't given a GET route here but falls through to
  // match().
  const Route* literal_route(std::string_view method, std::string_view path) const {
    if (literal.empty() || path.find('%') != std::string_view::npos) return nullptr;
    auto it = literal.find(path);
    if (it == literal.end()) return nullptr;
    for (const Route* r : it->second) {
      if (r->pattern.method == method) return r;
    }
    return nullptr;
  }

  // Walks the tree one segment per call, trying literal, then single wildcard, then multi, and
  // backtracking on failure. With "/a/b/d" and "/a/{x}/c", the path "/a/b/c" first goes into "b",
  // fails there, then returns and matches with x = "b". Captured values are appended in pattern
  // order.
  const Node* match_path(const Node* n, std::string_view path, std::vector<std::string>& matches) const {
    if (!n) return nullptr;
    // The path is used up, so only a node where a pattern ends counts. "/a" therefore doesn't
    // match "/a/", whose route sits one node further down.
    if (path.empty()) return n->route ? n : nullptr;
    std::string_view raw;
    std::string_view rest;
    // A lone slash is the path's trailing slash and is looked up as the segment "/", the form in
    // which {$} is stored.
    if (path == "/") {
      raw = "/";
    } else {
      auto tail = path.substr(1);
      auto i = tail.find('/');
      raw = tail.substr(0, i);
      rest = i == std::string_view::npos ? std::string_view() : tail.substr(i);
    }
    // Declared outside the branch because seg may view it for the rest of this call.
    std::string decoded;
    std::string_view seg = raw;
    if (raw.find('%') != std::string_view::npos) {
      decoded = unescape_or_raw(raw);
      seg = decoded;
    }
    if (auto it = n->children.find(seg); it != n->children.end()) {
      auto mark = matches.size();
      if (auto r = match_path(it->second.get(), rest, matches)) return r;
      matches.resize(mark);
    }
    if (n->wild && !seg.empty() && seg != "/") {
      matches.emplace_back(seg);
      if (auto r = match_path(n->wild.get(), rest, matches)) return r;
      matches.pop_back();
    }
    if (n->multi) {
      // A multi node always has a route, since a multi segment ends its pattern.
      const Segment& last = n->multi->route->pattern.segs.back();
      // The value is the remaining path without its first slash, decoded as a whole: for
      // "/files/{p...}", the path "/files/a%20b/c" gives "a b/c".
      if (!last.s.empty()) matches.push_back(unescape_or_raw(path.substr(1)));
      return n->multi.get();
    }
    return nullptr;
  }

  const Node* tree(std::string_view method) const {
    auto it = trees.find(method);
    return it == trees.end() ? nullptr : it->second.get();
  }

  // The method's own tree comes first, then GET's for HEAD if enabled, then the tree for every
  // method. Captures are cleared before each attempt so that a failed one leaves nothing behind.
  const Node* match(std::string_view method, std::string_view path, std::vector<std::string>& matches) const {
    matches.clear();
    if (auto r = match_path(tree(method), path, matches)) return r;
    if (opt.head_from_get && method == "HEAD") {
      matches.clear();
      if (auto r = match_path(tree("GET"), path, matches)) return r;
    }
    matches.clear();
    return match_path(tree(""), path, matches);
  }

  // Tells whether the path is the pattern's own place rather than something below a multi
  // wildcard. "/a/" has two segments, so "/a/" with its two slashes is exact, while "/a/b/" with
  // three is not. serve uses this to choose trailing-slash redirects.
  static bool exact(const Node* n, std::string_view path) {
    if (!n) return false;
    const auto& segs = n->route->pattern.segs;
    if (segs.empty() || !segs.back().multi) return true;
    if (!path.empty() && path.back() != '/') return false;
    return segs.size() == static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
  }

  std::vector<std::string> allowed(std::string_view path) const {
    std::set<std::string> methods;
    std::vector<std::string> scratch;
    for (const auto& [m, t] : trees) {
      // The tree for every method is left out: had it matched this path, the request would have
      // been served.
      if (m.empty()) continue;
      scratch.clear();
      if (match_path(t.get(), path, scratch)) methods.insert(m);
      // A method whose pattern matches only with a trailing slash is listed as well, because such
      // a request would be redirected there.
      if (!path.ends_with("/")) {
        scratch.clear();
        if (match_path(t.get(), std::string(path) + "/", scratch)) methods.insert(m);
      }
    }
    if (opt.head_from_get && methods.count("GET")) methods.insert("HEAD");
    return {methods.begin(), methods.end()};
  }

  // Expects the conflict check to have passed: two patterns ending at the same node have the same
  // method and equivalent paths, so the route set at the end replaces no other.
  void insert(const Route* r) {
    auto& root = trees[r->pattern.method];
    if (!root) root = std::make_unique<Node>();
    Node* n = root.get();
    for (const auto& s : r->pattern.segs) {
      std::unique_ptr<Node>* next;
      if (s.multi) {
        next = &n->multi;
      } else if (s.wild) {
        next = &n->wild;
      } else {
        next = &n->children[s.s];
      }
      if (!*next) *next = std::make_unique<Node>();
      n = next->get();
    }
    n->route = r;
  }
};

Router::Router(RouterOptions options) : impl_(std::make_unique<Impl>()) { impl_->opt = options; }
Router::~Router() = default;

void Router::handle(std::string_view pattern, Handler h) { add(pattern, std::move(h), {}); }

// Reaches routes added after this call, since add() copies the list. The router's own redirects,
// 405s and 404s use the list as it is when they run.
void Router::use(Middleware mw) { impl_->global.push_back(std::move(mw)); }

// The group keeps a pointer to this router, so the router must still be there, at the same
// address, when the group registers routes.
Group Router::group(std::string_view prefix, std::vector<Middleware> middleware) {
  return Group(this, std::string(prefix), std::move(middleware));
}

std::vector<std::string> Router::patterns() const {
  std::vector<std::string> out;
  out.reserve(impl_->routes.size());
  for (const auto& r : impl_->routes) out.push_back(r->pattern.text);
  return out;
}

// The steps that reject a route come before the router is changed, so a null handler, a bad
// pattern or a conflict throws and leaves the existing routes as they were.
void Router::add(std::string_view text, Handler h, const std::vector<Middleware>& group_chain) {
  if (!h) throw std::invalid_argument("http: nil handler for \"" + std::string(text) + "\"");
  auto r = std::make_unique<Route>();
  r->pattern = parse_pattern(text);
  for (const auto& other : impl_->routes) {
    if (conflicts(r->pattern, other->pattern)) {
      throw std::invalid_argument("pattern \"" + r->pattern.text + "\" conflicts with pattern \"" +
                                  other->pattern.text + "\"");
    }
  }
  r->chain = impl_->global;
  r->chain.insert(r->chain.end(), group_chain.begin(), group_chain.end());
  r->handler = std::move(h);
  impl_->insert(r.get());
  if (Impl::literal_pattern(r->pattern)) {
    const std::string_view text = r->pattern.text;
    impl_->literal[std::string(text.substr(text.find('/')))].push_back(r.get());
  }
  // Moving the unique_ptr leaves the Route where it is, so the pointers just filed stay valid.
  impl_->routes.push_back(std::move(r));
}

namespace {

// The chain of a matched route, in a frame that keeps its Next.
Awaitable<void> run_chain(const std::vector<Middleware>* chain, const Handler* handler, Request& req, Response& res) {
  Next next(chain, handler, req, res);
  co_await next();
}

// The router's own answers (redirect, 405, 404), through the router's middleware.
Awaitable<void> run_answer(const std::vector<Middleware>* global, Handler answer, Request& req, Response& res) {
  // The answer is taken by value so that it lives in this frame: serve() has returned by the time
  // it runs, and Next only keeps its address.
  Next next(global, &answer, req, res);
  co_await next();
}

// The matched route's chain, with its Next in the request's exchange when no other chain holds
// that place (a nested router's chain runs while the outer one is suspended).
[[gnu::always_inline]] inline Awaitable<void> start_chain(const std::vector<Middleware>* chain, const Handler* handler,
                                                          Request& req, Response& res) {
  detail::Exchange* ex = req.exchange();
  if (ex->chain_next) [[unlikely]] return run_chain(chain, handler, req, res);
  // Each step receives this Next by reference and may use it after suspending, so it is built in
  // the exchange, not on this function's stack.
  return ex->chain_next.emplace(chain, handler, req, res)();
}

}  // namespace

// Matching is synchronous: a route without middleware hands back its handler's own awaitable, so
// a request costs no frame of the router's.
Awaitable<void> Router::serve(Request& req, Response& res) const {
  const Impl& im = *impl_;
  std::string_view escaped = req.escaped_path();
  std::string cleaned;
  std::string_view path = escaped;
  // CONNECT targets are matched as sent, without cleaning.
  if (im.opt.clean_path && req.method() != "CONNECT" && needs_clean(escaped)) {
    cleaned = clean_path(escaped);
    path = cleaned;
  } else if (const Route* r = im.literal_route(req.method(), escaped)) {
    req.set_pattern(r->pattern.text);
    // An already aborted response goes through start_chain even without middleware, because the
    // aborted() check that holds back the handler is in Next.
    if (r->chain.empty() && !res.aborted()) return r->handler(req, res);
    return start_chain(&r->chain, &r->handler, req, res);
  }
  std::vector<std::string> matches;
  const Node* n = im.match(req.method(), path, matches);

  std::string location;
  // With "/" and "/a/" registered, "/a" matches "/" only loosely, while "/a/" would be an exact
  // hit, so the client is sent there. The second lookup uses its own list to leave the first one's
  // captures alone.
  if (!Impl::exact(n, path) && !path.ends_with("/")) {
    std::string with_slash = std::string(path) + "/";
    std::vector<std::string> scratch;
    if (Impl::exact(im.match(req.method(), with_slash, scratch), with_slash)) location = with_slash;
  }
  // A path changed by cleaning is redirected whether or not a route matched. If the slash is
  // missing too, the location above already has both corrections, saving a second redirect.
  if (location.empty() && path != escaped) location = std::string(path);

  if (location.empty() && n) {
    const Route* r = n->route;
    std::size_t k = 0;
    for (const auto& s : r->pattern.segs) {
      // The values in matches follow the order of the named wildcards, so one counter pairs them.
      // The unnamed trailing-slash wildcard captured nothing and must not advance it.
      if (s.wild && !s.s.empty() && k < matches.size()) req.set_path_value(s.s, std::move(matches[k++]));
    }
    req.set_pattern(r->pattern.text);
    if (r->chain.empty() && !res.aborted()) return r->handler(req, res);
    return start_chain(&r->chain, &r->handler, req, res);
  }

  Handler answer;
  if (!location.empty()) {
    if (!req.raw_query().empty()) location += "?" + std::string(req.raw_query());
    // The lambda owns a copy of the location, as the local string is gone when the answer runs.
    answer = [location](Request& rq, Response& rs) -> Awaitable<void> {
      redirect(rq, rs, location, 301);
      co_return;
    };
  } else {
    std::vector<std::string> methods;
    // With the option off the list stays empty and the request ends as a 404.
    if (im.opt.method_not_allowed) methods = im.allowed(path);
    if (!methods.empty()) {
      std::string allow;
      for (const auto& m : methods) allow += (allow.empty() ? "" : ", ") + m;
      answer = [allow](Request&, Response& rs) -> Awaitable<void> {
        rs.set_header("Allow", allow);
        error(rs, "Method Not Allowed", 405);
        co_return;
      };
    } else {
      answer = [](Request&, Response& rs) -> Awaitable<void> {
        not_found(rs);
        co_return;
      };
    }
  }
  return run_answer(&im.global, std::move(answer), req, res);
}

// The returned handler refers to this router without owning it, so the router has to outlive it.
Handler Router::handler() const {
  return [this](Request& req, Response& res) { return serve(req, res); };
}

// ---- groups -----------------------------------------------------------------------------------

namespace {

// gin's joinPaths: path.Join, keeping a trailing slash of the relative part.
std::string join_paths(std::string_view base, std::string_view rel) {
  if (rel.empty()) return std::string(base);
  std::string joined = path::join(base, rel);
  if (rel.back() == '/' && joined.back() != '/') joined += '/';
  return joined;
}

constexpr std::string_view kAnyMethods[] = {"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"};

}  // namespace

void Group::handle(std::string_view method, std::string_view rel, Handler h) {
  std::string full = join_paths(prefix_, rel);
  if (full.empty() || full.front() != '/') full.insert(full.begin(), '/');
  // Translate ":name" and "*name" into the one pattern form, remembering the catch-alls whose
  // value keeps its leading slash.
  std::string text;
  std::vector<std::string> keep_slash;
  std::string_view rest = full;
  while (!rest.empty()) {
    rest.remove_prefix(1);
    text += '/';
    auto i = rest.find('/');
    std::string_view seg = rest.substr(0, i);
    rest = i == std::string_view::npos ? std::string_view() : rest.substr(i);
    if (!seg.empty() && seg.front() == ':') {
      text += "{" + std::string(seg.substr(1)) + "}";
    } else if (!seg.empty() && seg.front() == '*') {
      if (!rest.empty()) bad_pattern(full, "catch-all not at end");
      text += "{" + std::string(seg.substr(1)) + "...}";
      keep_slash.emplace_back(seg.substr(1));
    } else {
      text += seg;
    }
  }
  auto register_one = [&](std::string_view m) {
    std::string pattern = std::string(m) + " " + text;
    Handler wrapped = h;
    if (!keep_slash.empty()) {
      // The catch-all's value keeps its leading slash, as the group notation promises.
      wrapped = [h, keep_slash](Request& req, Response& res) -> Awaitable<void> {
        // Matching yields the value without its first slash: "/files/a/b" gives "a/b", which
        // becomes "/a/b" before the handler sees it.
        for (const auto& name : keep_slash) req.set_path_value(name, "/" + std::string(req.path_value(name)));
        co_await h(req, res);
      };
    }
    router_->add(pattern, std::move(wrapped), chain_);
  };
  if (method.empty() || method == "ANY") {
    // Each method becomes a separate route, so registering GET for the same path as well is a
    // conflict. If one of them throws, those registered before it remain.
    for (auto m : kAnyMethods) register_one(m);
  } else {
    register_one(method);
  }
}

void Group::use(Middleware mw) { chain_.push_back(std::move(mw)); }

// The subgroup starts from a copy of this group's middleware, so a later use() on the parent
// doesn't reach it.
Group Group::group(std::string_view prefix, std::vector<Middleware> middleware) {
  std::vector<Middleware> chain = chain_;
  chain.insert(chain.end(), std::make_move_iterator(middleware.begin()), std::make_move_iterator(middleware.end()));
  return Group(router_, join_paths(prefix_, prefix), std::move(chain));
}

// Wraps a handler in its own middleware, with a fresh Next for each call. Copies of the result
// share one chain and handler. The coroutine reads both through the lambda object, so the returned
// Handler must outlive the calls it started.
Handler with(std::vector<Middleware> middleware, Handler h) {
  auto chain = std::make_shared<std::vector<Middleware>>(std::move(middleware));
  auto handler = std::make_shared<Handler>(std::move(h));
  return [chain, handler](Request& req, Response& res) -> Awaitable<void> {
    Next next(chain.get(), handler.get(), req, res);
    co_await next();
  };
}

}  // namespace malvoss::platform::httpd
