#include "agentd/handler/handler.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "agentd/handler/internal.hpp"
#include "agentd/opencode/client.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/text/encoding.hpp"
#include "platform/text/text.hpp"

namespace malvoss::agentd::handler {

using platform::fail;
namespace filepath = platform::filepath;

namespace {

std::string trimmed(std::string_view s) { return std::string(platform::trim_space(s)); }

struct NodeInfo {
  std::string node_name;
  std::string os;
  std::string arch;
  std::string agent_version;
  std::vector<std::string> workspace_roots;
  static constexpr auto json_record() {
    using T = NodeInfo;
    return json::record("NodeInfo", json::field("node_name", &T::node_name), json::field("os", &T::os),
                        json::field("arch", &T::arch), json::field("agent_version", &T::agent_version),
                        json::field("workspace_roots", &T::workspace_roots));
  }
};

struct ProjectCreateParams {
  std::string name;
  static constexpr auto json_record() {
    using T = ProjectCreateParams;
    return json::record("ProjectCreateParams", json::field("name", &T::name));
  }
};

struct ProjectCreateResult {
  std::string canonical;
  static constexpr auto json_record() {
    using T = ProjectCreateResult;
    return json::record("ProjectCreateResult", json::field("canonical", &T::canonical));
  }
};

struct DirectoryParams {
  std::string directory;
  static constexpr auto json_record() {
    using T = DirectoryParams;
    return json::record("DirectoryParams", json::field("directory", &T::directory));
  }
};

struct SessionChildrenParams {
  std::string session_id;
  std::string directory;
  static constexpr auto json_record() {
    using T = SessionChildrenParams;
    return json::record("SessionChildrenParams", json::field("session_id", &T::session_id),
                        json::field("directory", &T::directory));
  }
};

struct SessionRenameParams {
  std::string session_id;
  std::string title;
  static constexpr auto json_record() {
    using T = SessionRenameParams;
    return json::record("SessionRenameParams", json::field("session_id", &T::session_id),
                        json::field("title", &T::title));
  }
};

struct SessionIDParams {
  std::string session_id;
  static constexpr auto json_record() {
    using T = SessionIDParams;
    return json::record("SessionIDParams", json::field("session_id", &T::session_id));
  }
};

struct SessionPromptParams {
  std::string session_id;
  std::string text;
  std::string idempotency_key;
  std::string model;
  static constexpr auto json_record() {
    using T = SessionPromptParams;
    return json::record("SessionPromptParams", json::field("session_id", &T::session_id),
                        json::field("text", &T::text), json::field("idempotency_key", &T::idempotency_key),
                        json::field("model", &T::model));
  }
};

struct SessionMessagesParams {
  std::string session_id;
  int limit = 0;
  std::string cursor;
  static constexpr auto json_record() {
    using T = SessionMessagesParams;
    return json::record("SessionMessagesParams", json::field("session_id", &T::session_id),
                        json::field("limit", &T::limit), json::field("cursor", &T::cursor));
  }
};

struct SessionDiffParams {
  std::string session_id;
  std::string directory;
  std::string from;
  std::string to;
  int context = 0;
  static constexpr auto json_record() {
    using T = SessionDiffParams;
    return json::record("SessionDiffParams", json::field("session_id", &T::session_id),
                        json::field("directory", &T::directory), json::field("from", &T::from),
                        json::field("to", &T::to), json::field("context", &T::context));
  }
};

struct PermissionReplyParams {
  std::string session_id;
  std::string permission_id;
  std::string decision;
  std::string message;
  static constexpr auto json_record() {
    using T = PermissionReplyParams;
    return json::record("PermissionReplyParams", json::field("session_id", &T::session_id),
                        json::field("permission_id", &T::permission_id), json::field("decision", &T::decision),
                        json::field("message", &T::message));
  }
};

struct PTYIDParams {
  std::string pty_id;
  static constexpr auto json_record() {
    using T = PTYIDParams;
    return json::record("PTYIDParams", json::field("pty_id", &T::pty_id));
  }
};

struct PTYWriteParams {
  std::string pty_id;
  std::string data;
  static constexpr auto json_record() {
    using T = PTYWriteParams;
    return json::record("PTYWriteParams", json::field("pty_id", &T::pty_id), json::field("data", &T::data));
  }
};

struct PTYResizeParams {
  std::string pty_id;
  int cols = 0;
  int rows = 0;
  static constexpr auto json_record() {
    using T = PTYResizeParams;
    return json::record("PTYResizeParams", json::field("pty_id", &T::pty_id), json::field("cols", &T::cols),
                        json::field("rows", &T::rows));
  }
};

struct Attached {
  bool attached = true;
  static constexpr auto json_record() {
    using T = Attached;
    return json::record("attached", json::field("attached", &T::attached));
  }
};

std::string host_name(const HandlerOptions& o) {
  std::string name;
  if (o.hostname) {
    name = o.hostname();
  } else {
    char buf[256] = {};
    if (::gethostname(buf, sizeof(buf) - 1) == 0) name = buf;
  }
  return name.empty() ? "unknown" : name;
}

std::string build_arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  struct utsname u {};
  return ::uname(&u) == 0 ? std::string(u.machine) : "unknown";
#endif
}

// Counts code points, each byte of an invalid sequence as one.
std::size_t name_length(std::string_view s) { return platform::rune_count(s); }

Status validate_project_name(const std::string& name) {
  if (name.empty()) return fail("project.create: name is required");
  if (name == "." || name == "..") return fail("project.create: name must not be . or ..");
  if (name[0] == '.') return fail("project.create: name must not start with .");
  if (name.find_first_of("/\\") != std::string::npos) return fail("project.create: name must not contain path separators");
  if (name_length(name) > 64) return fail("project.create: name is too long");
  for (unsigned char c : name) {
    if (c < 32 || c == 127) return fail("project.create: name must not contain control characters");
  }
  return {};
}

Status validate_decision(const std::string& d) {
  if (d == "once" || d == "always" || d == "reject") return {};
  return fail("permission.reply: decision must be once, always or reject");
}

// A list whose empty form is JSON null (as OpenCode's listing gives it).
template <class T>
Result<json::RawJson> nil_if_empty(const std::vector<T>& v) {
  if (v.empty()) return json::RawJson{"null"};
  return to_json(v);
}

}  // namespace

Status validate_pty_size(int cols, int rows) {
  if (cols < 1 || cols > 1000 || rows < 1 || rows > 1000) {
    return fail(fmt::format("invalid terminal size {}x{}", cols, rows));
  }
  return {};
}

// ---- Idempotency ----

Result<std::string> IdempotencyStore::run(const Context& ctx, const std::string& key,
                                          const std::function<Result<std::string>()>& call) {
  std::unique_lock lk(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    if (it->second.expires_at > clock_.now()) return it->second.receipt;
    entries_.erase(it);
  }
  if (auto it = inflight_.find(key); it != inflight_.end()) {
    auto c = it->second;
    lk.unlock();
    if (auto s = c->done.wait(ctx); !s) return fail(s.error());
    if (c->err) return fail(*c->err);
    return c->receipt;
  }
  auto c = std::make_shared<Call>();
  inflight_[key] = c;
  lk.unlock();
  auto r = call();
  lk.lock();
  inflight_.erase(key);
  if (r) {
    const auto now = clock_.now();
    std::erase_if(entries_, [&](const auto& e) { return e.second.expires_at <= now; });
    entries_[key] = Entry{*r, now + ttl_};
    c->receipt = *r;
  } else {
    c->err = r.error();
  }
  lk.unlock();
  c->done.fire();
  return r;
}

// ---- Handler ----

Handler::Handler(std::shared_ptr<OpenCodeAPI> opencode, std::shared_ptr<SupervisorAPI> supervisor,
                 HandlerOptions options)
    : opencode_(std::move(opencode)), supervisor_(std::move(supervisor)), roots_(options.workspace_roots),
      opts_(std::move(options)) {
  platform::Clock& clock = opts_.clock ? *opts_.clock : platform::system_clock();
  idempotency_ = std::make_unique<IdempotencyStore>(clock, opts_.receipt_ttl);
  pty_ = std::make_shared<PtyManager>(opencode_, clock, opts_.event_queue, opts_.attach_timeout, opts_.close_timeout);
}

Handler::~Handler() { pty_->close_all(); }

platform::Chan<protocol::Event> Handler::pty_events() const { return pty_->events; }

void Handler::close_ptys() { pty_->close_all(); }

Result<json::RawJson> Handler::handle(const Context& ctx, std::string_view method, std::string_view params) {
  try {
    return dispatch(ctx, method, params);
  } catch (const std::exception& e) {
    return fail(fmt::format("{}: internal failure: {}", method, e.what()));
  }
}

Result<json::RawJson> Handler::dispatch(const Context& ctx, std::string_view method, std::string_view params) {
  OpenCodeAPI& oc = *opencode_;
  const std::string m(method);

  if (m == "node.info") {
    return to_json(NodeInfo{host_name(opts_), "linux", build_arch(), "0.1.0", roots_});
  }
  if (m == "opencode.status") return to_json(supervisor_->status());
  if (m == "opencode.start") {
    auto st = supervisor_->ensure(ctx);
    if (!st) return fail(st.error());
    return to_json(*st);
  }
  if (m == "opencode.restart" || m == "opencode.stop") {
    auto s = m == "opencode.restart" ? supervisor_->restart(ctx) : supervisor_->stop(ctx);
    if (!s) return fail(s.error());
    return json::RawJson{};
  }
  if (m == "project.list") {
    auto r = oc.list_projects(ctx);
    if (!r) return fail(r.error());
    return to_json(*r);
  }
  if (m == "project.create") {
    auto p = decode_params<ProjectCreateParams>(m, params);
    if (!p) return fail(p.error());
    std::string name = trimmed(p->name);
    if (auto s = validate_project_name(name); !s) return fail(s.error());
    if (roots_.empty()) return fail("project.create: no workspace root configured");
    auto root = filepath::abs(roots_.front());
    if (!root) return fail(Error::with_causes("project.create: resolve workspace root: " + root.error().message(), {root.error()}));
    std::string target = filepath::join(*root, name);
    if (!path_within(*root, target)) return fail("project.create: name escapes the workspace root");
    if (::mkdir(target.c_str(), 0755) != 0) {
      const int err = errno;
      if (err == EEXIST) return fail("project.create: directory already exists");
      Error cause = platform::path_error("mkdir", target, err);
      return fail(Error::with_causes("project.create: create directory: " + cause.message(), {cause}));
    }
    return to_json(ProjectCreateResult{target});
  }
  if (m == "capabilities.list" || m == "session.list") {
    auto p = decode_params<DirectoryParams>(m, params);
    if (!p) return fail(p.error());
    if (!p->directory.empty()) {
      if (auto s = confine_directory(p->directory); !s) return fail(s.error());
    }
    if (m == "capabilities.list") {
      auto r = oc.capabilities(ctx, p->directory);
      if (!r) return fail(r.error());
      return to_json(*r);
    }
    auto r = oc.list_sessions(ctx, p->directory);
    if (!r) return fail(r.error());
    return nil_if_empty(*r);
  }
  if (m == "session.children") {
    auto p = decode_params<SessionChildrenParams>(m, params);
    if (!p) return fail(p.error());
    std::string id = trimmed(p->session_id);
    if (id.empty()) return fail("session.children: session_id is required");
    if (!p->directory.empty()) {
      if (auto s = confine_directory(p->directory); !s) return fail(s.error());
    }
    auto r = oc.list_child_sessions(ctx, id, p->directory);
    if (!r) return fail(r.error());
    return nil_if_empty(*r);
  }
  if (m == "session.create") {
    auto p = decode_params<DirectoryParams>(m, params);
    if (!p) return fail(p.error());
    if (auto s = confine_directory(p->directory); !s) return fail(s.error());
    auto r = oc.create_session(ctx, p->directory);
    if (!r) return fail(r.error());
    return to_json(*r);
  }
  if (m == "session.rename") {
    auto p = decode_params<SessionRenameParams>(m, params);
    if (!p) return fail(p.error());
    if (p->session_id.empty()) return fail("session.rename: session_id is required");
    std::string title = trimmed(p->title);
    if (title.empty()) return fail("session.rename: title is required");
    if (auto s = oc.rename_session(ctx, p->session_id, title); !s) return fail(s.error());
    return json::RawJson{};
  }
  if (m == "session.delete") {
    auto p = decode_params<SessionIDParams>(m, params);
    if (!p) return fail(p.error());
    if (p->session_id.empty()) return fail("session.delete: session_id is required");
    if (auto s = oc.delete_session(ctx, p->session_id); !s) return fail(s.error());
    return json::RawJson{};
  }
  if (m == "session.prompt") {
    auto p = decode_params<SessionPromptParams>(m, params);
    if (!p) return fail(p.error());
    if (p->idempotency_key.empty()) return fail("idempotency_key is required");
    std::string key = p->session_id + std::string(1, '\0') + p->idempotency_key;
    Context call_ctx = opencode::with_model_override(ctx, p->model);
    auto r = idempotency_->run(ctx, key, [&]() { return oc.prompt(call_ctx, p->session_id, p->text); });
    if (!r) return fail(r.error());
    return to_json(*r);
  }
  if (m == "session.messages") {
    auto p = decode_params<SessionMessagesParams>(m, params);
    if (!p) return fail(p.error());
    int limit = p->limit < 1 || p->limit > 200 ? 200 : p->limit;
    auto r = oc.messages(ctx, p->session_id, limit, p->cursor);
    if (!r) return fail(r.error());
    return to_json(*r);
  }
  if (m == "session.diff") {
    auto p = decode_params<SessionDiffParams>(m, params);
    if (!p) return fail(p.error());
    if (p->session_id.empty()) return fail("session.diff: session_id is required");
    if (p->directory.empty()) return fail("session.diff: directory is required");
    if (auto s = confine_directory(p->directory); !s) return fail(s.error());
    auto r = oc.session_diff(ctx, p->session_id, p->from, p->to, p->context);
    if (!r) return fail(r.error());
    return to_json(*r);
  }
  if (m == "session.interrupt") {
    auto p = decode_params<SessionIDParams>(m, params);
    if (!p) return fail(p.error());
    if (p->session_id.empty()) return fail("session.interrupt: session_id is required");
    auto r = oc.interrupt(ctx, p->session_id, false);
    if (!r) return fail(r.error());
    return to_json(*r);
  }
  if (m == "permission.reply") {
    auto p = decode_params<PermissionReplyParams>(m, params);
    if (!p) return fail(p.error());
    if (auto s = validate_decision(p->decision); !s) return fail(s.error());
    if (auto s = oc.reply_permission(ctx, p->session_id, p->permission_id, p->decision, p->message); !s) {
      return fail(s.error());
    }
    return json::RawJson{};
  }
  if (m == "permission.list") {
    auto p = decode_params<SessionIDParams>(m, params);
    if (!p) return fail(p.error());
    auto r = oc.list_permissions(ctx);
    if (!r) return fail(r.error());
    if (!p->session_id.empty()) {
      std::vector<oc::PermissionRequest> kept;
      for (auto& req : *r) {
        if (req.session_id == p->session_id) kept.push_back(std::move(req));
      }
      return to_json(kept);
    }
    return to_json(*r);
  }
  if (m == "file.list") return list_files(*this, oc, ctx, params);
  if (m == "file.read") return read_file(*this, oc, roots_, ctx, params);
  if (m == "file.write") return write_file(*this, params);
  if (m == "file.recent") return recent_files(*this, params);

  if (m == "pty.create") {
    auto p = decode_params<PTYCreateParams>(m, params);
    if (!p) return fail(p.error());
    if (p->session_id.empty()) return fail("pty.create: session_id is required");
    if (p->directory.empty()) return fail("pty.create: directory is required");
    if (auto s = confine_directory(p->directory); !s) return fail(s.error());
    auto dir = filepath::abs(p->directory);
    if (!dir) return fail(Error::with_causes("pty.create: resolve directory: " + dir.error().message(), {dir.error()}));
    int cols = p->cols <= 0 ? 80 : p->cols;
    int rows = p->rows <= 0 ? 24 : p->rows;
    if (auto s = validate_pty_size(cols, rows); !s) return fail(s.error());
    std::string command = p->command;
    if (command.empty()) {
      const char* shell = std::getenv("SHELL");
      command = shell && *shell ? shell : "/bin/sh";
    }
    oc::CreateTerminalRequest req{command, p->args, *dir, "Tovrin Terminal", p->env, oc::TerminalSize{cols, rows}};
    auto t = oc.create_persistent_terminal(ctx, p->session_id, req);
    if (!t) return fail(t.error());
    if (t->id.empty()) return fail("pty.create: OpenCode returned an empty terminal id");
    auto s = std::make_shared<PtyManager::Session>();
    s->id = t->id;
    s->session_id = p->session_id;
    s->cols = cols;
    s->rows = rows;
    pty_->add(std::move(s));
    return to_json(*t);
  }
  if (m == "pty.attach") {
    auto p = decode_params<PTYIDParams>(m, params);
    if (!p) return fail(p.error());
    if (p->pty_id.empty()) return fail("pty.attach: pty_id is required");
    if (auto s = pty_->attach(p->pty_id); !s) return fail(s.error());
    return to_json(Attached{});
  }
  if (m == "pty.write") {
    auto p = decode_params<PTYWriteParams>(m, params);
    if (!p) return fail(p.error());
    if (p->pty_id.empty()) return fail("pty.write: pty_id is required");
    auto data = platform::base64::Std.decode(p->data);
    if (!data) return fail(Error::with_causes("pty.write: decode data: " + data.error().message(), {data.error()}));
    if (data->size() > 65536) return fail("pty.write: data exceeds 64 KiB");
    if (auto s = pty_->write(ctx, p->pty_id, *data); !s) return fail(s.error());
    return json::RawJson{};
  }
  if (m == "pty.resize") {
    auto p = decode_params<PTYResizeParams>(m, params);
    if (!p) return fail(p.error());
    if (p->pty_id.empty()) return fail("pty.resize: pty_id is required");
    if (auto s = validate_pty_size(p->cols, p->rows); !s) return fail(s.error());
    if (auto s = pty_->resize(ctx, p->pty_id, p->cols, p->rows); !s) return fail(s.error());
    return json::RawJson{};
  }
  if (m == "pty.close") {
    auto p = decode_params<PTYIDParams>(m, params);
    if (!p) return fail(p.error());
    if (p->pty_id.empty()) return fail("pty.close: pty_id is required");
    pty_->close(p->pty_id);
    return json::RawJson{};
  }
  return fail(Error::with_causes(fmt::format("{} {}", ErrUnknownMethod.message(), platform::go_quote(method)),
                                 {ErrUnknownMethod}));
}

}  // namespace malvoss::agentd::handler
