/*
 * Routes each agent request by method name to OpenCode, the supervisor, the terminal manager or
 * the file functions, and encodes what comes back. Control enters through handle, which turns
 * exceptions into errors, and goes on to dispatch, where a branch decodes its params, checks them
 * and makes the call. A directory named in the params is checked against the workspace roots
 * first. Prompts take a detour through the idempotency store, which shares one call and its
 * receipt among requests with the same key. The constructor sets up that store and the terminal
 * manager on one clock, and destruction closes the terminals.
 */
#include "agentd/handler/handler.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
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
namespace proto = protocol;

namespace {

std::string trimmed(std::string_view s) { return std::string(platform::trim_space(s)); }

std::string host_name(const HandlerOptions& o) {
  std::string name;
  if (o.hostname) {
    // An injected function that returns an empty name yields "unknown"; the system is not asked as
    // a second choice.
    name = o.hostname();
  } else {
    char buf[256] = {};
    // The buffer starts zeroed and its last byte is withheld from gethostname, which need not
    // terminate a name it cuts short.
    if (::gethostname(buf, sizeof(buf) - 1) == 0) name = buf;
  }
  return name.empty() ? "unknown" : name;
}

// Uses Go's architecture names for the two common targets, where uname would say x86_64 or
// aarch64. Other targets report uname's own word at run time.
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

// The name becomes a single path element below a workspace root, hence no separators and no dot
// names. "." and ".." are tested before the general leading-dot rule so that they get their own
// message.
Status validate_project_name(const std::string& name) {
  if (name.empty()) return fail("project.create: name is required");
  if (name == "." || name == "..") return fail("project.create: name must not be . or ..");
  if (name[0] == '.') return fail("project.create: name must not start with .");
  if (name.find_first_of("/\\") != std::string::npos) return fail("project.create: name must not contain path separators");
  // The limit is in code points, not bytes: 64 letters "é" take 128 bytes and still pass.
  if (name_length(name) > 64) return fail("project.create: name is too long");
  // The unsigned type matters: as a signed char, the bytes of non-ASCII UTF-8 would be negative,
  // fall below 32 and be refused as control characters.
  for (unsigned char c : name) {
    if (c < 32 || c == 127) return fail("project.create: name must not contain control characters");
  }
  return {};
}

Status validate_decision(const std::string& d) {
  // Matches exactly, so "Once" is refused here and never reaches OpenCode.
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

// Both ends are included: 1 and 1000 pass, 0 and 1001 fail. It serves terminal creation, after
// defaults are filled in, and resizing, which has none.
Status validate_pty_size(int cols, int rows) {
  if (cols < 1 || cols > 1000 || rows < 1 || rows > 1000) {
    return fail(fmt::format("invalid terminal size {}x{}", cols, rows));
  }
  return {};
}

// ---- Idempotency ----

Result<std::string> IdempotencyStore::run(const Context& ctx, const std::string& key,
                                          const std::function<Result<std::string>()>& call) {
  // Looks for a stored receipt, then for a running call, and only then starts its own. The lock is
  // held from the first look until the in-flight entry is in place, so two requests with one key
  // cannot both start the call.
  std::unique_lock lk(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    // A receipt whose expiry equals the current time is already stale, which agrees with the purge
    // further down.
    if (it->second.expires_at > clock_.now()) return it->second.receipt;
    entries_.erase(it);
  }
  if (auto it = inflight_.find(key); it != inflight_.end()) {
    // The copied pointer keeps the call record alive after its owner removes it from the map. The
    // lock has to go before the wait, because the owner needs it to finish.
    auto c = it->second;
    lk.unlock();
    // If the wait fails, only this caller gives up; the running call and its entry stay as they
    // are.
    if (auto s = c->done.wait(ctx); !s) return fail(s.error());
    // Waiters share the owner's failure as well as its receipt. Reading both fields without the
    // lock works because the owner fills them in before it fires the signal.
    if (c->err) return fail(*c->err);
    return c->receipt;
  }
  auto c = std::make_shared<Call>();
  inflight_[key] = c;
  lk.unlock();
  // Runs unlocked, so a slow call does not hold up requests with other keys.
  auto r = call();
  lk.lock();
  // The in-flight entry goes and the receipt arrives under one hold of the lock, so no request can
  // slip in between, find neither and repeat a successful call.
  inflight_.erase(key);
  if (r) {
    const auto now = clock_.now();
    // Expired receipts are purged on each success; without this, keys that nobody asks for again
    // would pile up. The lifetime of the new receipt runs from the end of the call, not its start.
    std::erase_if(entries_, [&](const auto& e) { return e.second.expires_at <= now; });
    entries_[key] = Entry{*r, now + ttl_};
    c->receipt = *r;
  } else {
    // A failure reaches those already waiting but is not stored, so a later request with the same
    // key runs the call again.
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
  // Members are initialised in declaration order, and roots_ stands before opts_, so the roots are
  // copied before options is moved from. Swapping the two declarations would leave roots_ empty
  // and turn confinement off. From here on, read opts_ and not options.
  platform::Clock& clock = opts_.clock ? *opts_.clock : platform::system_clock();
  idempotency_ = std::make_unique<IdempotencyStore>(clock, opts_.receipt_ttl);
  pty_ = std::make_shared<PtyManager>(opencode_, clock, opts_.event_queue, opts_.attach_timeout, opts_.close_timeout,
                                      opts_.close_parallel, opts_.close_all_timeout);
  pty_->pool = opts_.pool;
}

// The manager is held by shared pointer, so dropping it here need not destroy it; the terminals
// are therefore closed explicitly.
Handler::~Handler() { pty_->close_all(); }

platform::Chan<protocol::Event> Handler::pty_events() const { return pty_->events; }

void Handler::close_ptys() { pty_->close_all(); }

Result<json::RawJson> Handler::handle(const Context& ctx, std::string_view method, std::string_view params) {
  // Keeps a standard exception in one request from unwinding into the caller; it comes back as an
  // ordinary error that names the method.
  try {
    return dispatch(ctx, method, params);
  } catch (const std::exception& e) {
    return fail(fmt::format("{}: internal failure: {}", method, e.what()));
  }
}

Result<json::RawJson> Handler::dispatch(const Context& ctx, std::string_view method, std::string_view params) {
  OpenCodeAPI& oc = *opencode_;
  const std::string m(method);

  if (m == proto::kNodeInfo.name) {
    return to_json(proto::NodeInfo{host_name(opts_), "linux", build_arch(), "0.1.0", roots_});
  }
  if (m == proto::kOpenCodeStatus.name) return to_json(supervisor_->status());
  if (m == proto::kOpenCodeStart.name) {
    auto st = supervisor_->ensure(ctx);
    if (!st) return fail(st.error());
    return to_json(*st);
  }
  if (m == proto::kOpenCodeRestart.name || m == proto::kOpenCodeStop.name) {
    auto s = m == proto::kOpenCodeRestart.name ? supervisor_->restart(ctx) : supervisor_->stop(ctx);
    if (!s) return fail(s.error());
    return json::RawJson{};
  }
  if (m == proto::kProjectList.name) {
    auto r = oc.list_projects(ctx);
    if (!r) return fail(r.error());
    return to_json(*r);
  }
  if (m == proto::kProjectCreate.name) {
    auto p = decode_params(proto::kProjectCreate, params);
    if (!p) return fail(p.error());
    // The trimmed name is both checked and used, so " app " creates "app".
    std::string name = trimmed(p->name);
    if (auto s = validate_project_name(name); !s) return fail(s.error());
    if (roots_.empty()) return fail("project.create: no workspace root configured");
    // New projects go into the first configured root, whatever other roots there are.
    auto root = filepath::abs(roots_.front());
    if (!root) return fail(Error::with_causes("project.create: resolve workspace root: " + root.error().message(), {root.error()}));
    std::string target = filepath::join(*root, name);
    // The name checks already leave only a direct child of the root; this test keeps the rule in
    // place should they be loosened.
    if (!path_within(*root, target)) return fail("project.create: name escapes the workspace root");
    // mkdir itself detects a taken name. With no separate existence test before it, two
    // simultaneous requests for one name cannot both succeed.
    if (::mkdir(target.c_str(), 0755) != 0) {
      // Saved at once, since later calls may overwrite errno.
      const int err = errno;
      if (err == EEXIST) return fail("project.create: directory already exists");
      Error cause = platform::path_error("mkdir", target, err);
      return fail(Error::with_causes("project.create: create directory: " + cause.message(), {cause}));
    }
    return to_json(proto::ProjectCreateResult{target});
  }
  if (m == proto::kCapabilitiesList.name) {
    auto p = decode_params(proto::kCapabilitiesList, params);
    if (!p) return fail(p.error());
    // The directory is optional here. An empty one skips the check, which would refuse it once
    // roots are configured, and goes to OpenCode as it is.
    if (!p->directory.empty()) {
      if (auto s = confine_directory(p->directory); !s) return fail(s.error());
    }
    auto r = oc.capabilities(ctx, p->directory);
    if (!r) return fail(r.error());
    return to_json(*r);
  }
  if (m == proto::kSessionList.name) {
    auto p = decode_params(proto::kSessionList, params);
    if (!p) return fail(p.error());
    if (!p->directory.empty()) {
      if (auto s = confine_directory(p->directory); !s) return fail(s.error());
    }
    auto r = oc.list_sessions(ctx, p->directory);
    if (!r) return fail(r.error());
    return nil_if_empty(*r);
  }
  if (m == proto::kSessionChildren.name) {
    auto p = decode_params(proto::kSessionChildren, params);
    if (!p) return fail(p.error());
    // The trimmed id is also the one sent to OpenCode, so stray spaces around it do no harm.
    std::string id = trimmed(p->session_id);
    if (id.empty()) return fail("session.children: session_id is required");
    if (!p->directory.empty()) {
      if (auto s = confine_directory(p->directory); !s) return fail(s.error());
    }
    auto r = oc.list_child_sessions(ctx, id, p->directory);
    if (!r) return fail(r.error());
    return nil_if_empty(*r);
  }
  if (m == proto::kSessionCreate.name) {
    auto p = decode_params(proto::kSessionCreate, params);
    if (!p) return fail(p.error());
    // There is no separate test for an empty directory: the check refuses it when roots are
    // configured, and without roots it is passed on to OpenCode.
    if (auto s = confine_directory(p->directory); !s) return fail(s.error());
    auto r = oc.create_session(ctx, p->directory);
    if (!r) return fail(r.error());
    return to_json(*r);
  }
  if (m == proto::kSessionRename.name) {
    auto p = decode_params(proto::kSessionRename, params);
    if (!p) return fail(p.error());
    if (p->session_id.empty()) return fail("session.rename: session_id is required");
    // The title is stored trimmed, and one made up of blanks counts as missing.
    std::string title = trimmed(p->title);
    if (title.empty()) return fail("session.rename: title is required");
    if (auto s = oc.rename_session(ctx, p->session_id, title); !s) return fail(s.error());
    return json::RawJson{};
  }
  if (m == proto::kSessionDelete.name) {
    auto p = decode_params(proto::kSessionDelete, params);
    if (!p) return fail(p.error());
    if (p->session_id.empty()) return fail("session.delete: session_id is required");
    if (auto s = oc.delete_session(ctx, p->session_id); !s) return fail(s.error());
    return json::RawJson{};
  }
  if (m == proto::kSessionPrompt.name) {
    auto p = decode_params(proto::kSessionPrompt, params);
    if (!p) return fail(p.error());
    if (p->idempotency_key.empty()) return fail("idempotency_key is required");
    // The NUL between the parts keeps pairs such as "ab" + "c" and "a" + "bc" apart, and the
    // session id lets two sessions use the same key. The count-and-character constructor is needed
    // because a "\0" literal would convert to an empty string.
    std::string key = p->session_id + std::string(1, '\0') + p->idempotency_key;
    Context call_ctx = opencode::with_model_override(ctx, p->model);
    // Text and model are not part of the key, so a repeat within the receipt's lifetime gets the
    // first receipt even if they differ. The model override travels in call_ctx, while waiting for
    // another request's call uses the plain ctx.
    auto r = idempotency_->run(ctx, key, [&]() { return oc.prompt(call_ctx, p->session_id, p->text); });
    if (!r) return fail(r.error());
    return to_json(*r);
  }
  if (m == proto::kSessionMessages.name) {
    auto p = decode_params(proto::kSessionMessages, params);
    if (!p) return fail(p.error());
    // Anything outside 1 to 200 becomes 200: both 0 and 500 ask for 200 messages, 50 stays 50.
    const int limit = p->limit < 1 || p->limit > 200 ? 200 : static_cast<int>(p->limit);
    auto r = oc.messages(ctx, p->session_id, limit, p->cursor);
    if (!r) return fail(r.error());
    return to_json(*r);
  }
  if (m == proto::kSessionDiff.name) {
    auto p = decode_params(proto::kSessionDiff, params);
    if (!p) return fail(p.error());
    if (p->session_id.empty()) return fail("session.diff: session_id is required");
    if (p->directory.empty()) return fail("session.diff: directory is required");
    if (auto s = confine_directory(p->directory); !s) return fail(s.error());
    // OpenCode's context is an int; more lines than that are all of them anyway.
    const int context = static_cast<int>(std::clamp<std::int64_t>(p->context, 0, std::numeric_limits<int>::max()));
    auto r = oc.session_diff(ctx, p->session_id, p->from, p->to, context);
    if (!r) return fail(r.error());
    return to_json(*r);
  }
  if (m == proto::kSessionInterrupt.name) {
    auto p = decode_params(proto::kSessionInterrupt, params);
    if (!p) return fail(p.error());
    if (p->session_id.empty()) return fail("session.interrupt: session_id is required");
    auto r = oc.interrupt(ctx, p->session_id, false);
    if (!r) return fail(r.error());
    return to_json(*r);
  }
  if (m == proto::kPermissionReply.name) {
    auto p = decode_params(proto::kPermissionReply, params);
    if (!p) return fail(p.error());
    if (auto s = validate_decision(p->decision); !s) return fail(s.error());
    if (auto s = oc.reply_permission(ctx, p->session_id, p->permission_id, p->decision, p->message); !s) {
      return fail(s.error());
    }
    return json::RawJson{};
  }
  if (m == proto::kPermissionList.name) {
    auto p = decode_params(proto::kPermissionList, params);
    if (!p) return fail(p.error());
    auto r = oc.list_permissions(ctx, p->session_id);
    if (!r) return fail(r.error());
    // The session id was already given to OpenCode, but the list is filtered again so that the
    // answer holds that session's requests alone. Without an id the full list is returned.
    if (!p->session_id.empty()) {
      std::vector<oc::PermissionRequest> kept;
      for (auto& req : *r) {
        // Matching items are moved out of *r, so the list must not be read after this loop.
        if (req.session_id == p->session_id) kept.push_back(std::move(req));
      }
      return to_json(kept);
    }
    return to_json(*r);
  }
  // The file functions get the raw params and do their own decoding and confinement. Reading also
  // receives the roots for its default directory; writing and the recent list work on the local
  // disk and need neither OpenCode nor the context.
  if (m == proto::kFileList.name) return list_files(*this, oc, ctx, params);
  if (m == proto::kFileRead.name) return read_file(*this, oc, roots_, ctx, params);
  if (m == proto::kFileWrite.name) return write_file(*this, params);
  if (m == proto::kFileRecent.name) return recent_files(*this, params);

  if (m == proto::kPtyCreate.name) {
    auto p = decode_params(proto::kPtyCreate, params);
    if (!p) return fail(p.error());
    if (p->session_id.empty()) return fail("pty.create: session_id is required");
    if (p->directory.empty()) return fail("pty.create: directory is required");
    if (auto s = confine_directory(p->directory); !s) return fail(s.error());
    auto dir = filepath::abs(p->directory);
    if (!dir) return fail(Error::with_causes("pty.create: resolve directory: " + dir.error().message(), {dir.error()}));
    // Zero or negative sizes take the usual 80x24, each on its own: cols 0 with rows 50 gives
    // 80x50. As this precedes the check, only values above 1000 can still be refused.
    int cols = p->cols <= 0 ? 80 : p->cols;
    int rows = p->rows <= 0 ? 24 : p->rows;
    if (auto s = validate_pty_size(cols, rows); !s) return fail(s.error());
    std::string command = p->command;
    if (command.empty()) {
      // Read from the agent's own environment, not from the env in the params. A SHELL that is set
      // but empty counts as unset.
      const char* shell = std::getenv("SHELL");
      command = shell && *shell ? shell : "/bin/sh";
    }
    oc::CreateTerminalRequest req{command, p->args, *dir, "Tovrin Terminal", p->env, oc::TerminalSize{cols, rows}};
    auto t = oc.create_persistent_terminal(ctx, p->session_id, req);
    if (!t) return fail(t.error());
    // A terminal without an id could not be reached again, as the other pty methods refuse an
    // empty pty_id.
    if (t->id.empty()) return fail("pty.create: OpenCode returned an empty terminal id");
    // Registered only once OpenCode has made the terminal, and before the reply is returned, so
    // that an attach sent on receipt of the id can find it. The recorded size is the one after
    // defaults.
    auto s = std::make_shared<PtyManager::Session>();
    s->id = t->id;
    s->session_id = p->session_id;
    s->cols = cols;
    s->rows = rows;
    pty_->add(std::move(s));
    return to_json(*t);
  }
  if (m == proto::kPtyAttach.name) {
    auto p = decode_params(proto::kPtyAttach, params);
    if (!p) return fail(p.error());
    if (p->pty_id.empty()) return fail("pty.attach: pty_id is required");
    if (auto s = pty_->attach(p->pty_id); !s) return fail(s.error());
    return to_json(proto::PTYAttachResult{});
  }
  if (m == proto::kPtyWrite.name) {
    auto p = decode_params(proto::kPtyWrite, params);
    if (!p) return fail(p.error());
    if (p->pty_id.empty()) return fail("pty.write: pty_id is required");
    auto data = platform::base64::Std.decode(p->data);
    if (!data) return fail(Error::with_causes("pty.write: decode data: " + data.error().message(), {data.error()}));
    // The limit applies to decoded bytes: 65536 pass, which is 87384 characters of base64, and
    // 65537 do not.
    if (data->size() > 65536) return fail("pty.write: data exceeds 64 KiB");
    if (auto s = pty_->write(ctx, p->pty_id, *data); !s) return fail(s.error());
    return json::RawJson{};
  }
  if (m == proto::kPtyResize.name) {
    auto p = decode_params(proto::kPtyResize, params);
    if (!p) return fail(p.error());
    if (p->pty_id.empty()) return fail("pty.resize: pty_id is required");
    // Unlike creation, a zero size is not replaced by a default here but refused.
    if (auto s = validate_pty_size(p->cols, p->rows); !s) return fail(s.error());
    if (auto s = pty_->resize(ctx, p->pty_id, p->cols, p->rows); !s) return fail(s.error());
    return json::RawJson{};
  }
  if (m == proto::kPtyClose.name) {
    auto p = decode_params(proto::kPtyClose, params);
    if (!p) return fail(p.error());
    if (p->pty_id.empty()) return fail("pty.close: pty_id is required");
    // No outcome is read back from the manager, so the reply is the same empty result whether or
    // not it knew the id.
    pty_->close(p->pty_id);
    return json::RawJson{};
  }
  // Reached when no name matched. The name comes from the request, so it is quoted to keep odd
  // characters visible in the message.
  return fail(Error::with_causes(fmt::format("{} {}", ErrUnknownMethod.message(), platform::go_quote(method)),
                                 {ErrUnknownMethod}));
}

}  // namespace malvoss::agentd::handler
