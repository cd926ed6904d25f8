/*
 * Draws random passwords and creates the first administrator from a password the caller passes in.
 * The accounts are counted before the password is hashed, so a start on a store that has accounts
 * does no hashing. Two instances may both count zero; the insert then decides, and the loser looks
 * up the winner's row instead of failing.
 */
#include "controlplane/bootstrap/bootstrap.hpp"

#include "controlplane/authn/password.hpp"
#include "platform/text/crypto.hpp"

namespace malvoss::controlplane::bootstrap {

using platform::fail;
using platform::wrap;

platform::Result<std::string> new_password(int length) {
  if (length <= 0) length = 24;
  auto raw = platform::crypto::random_bytes(static_cast<std::size_t>(length));
  if (!raw) return fail(wrap(raw.error(), "bootstrap: generate password"));
  std::string out(static_cast<std::size_t>(length), '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The cast reads the byte as 0 to 255 whatever the sign of char, and the remainder keeps the
    // index inside the alphabet: byte 60 gives 60 % 56 = 4, an 'e'.
    out[i] = kPasswordAlphabet[static_cast<unsigned char>((*raw)[i]) % kPasswordAlphabet.size()];
  }
  return out;
}

platform::Result<EnsureAdminResult> ensure_admin_with_password(const platform::Context& ctx, store::Store* store,
                                                               std::string_view password) {
  if (!store) return fail("bootstrap: store is required");
  if (password.empty()) return fail(ErrEmptyPassword);
  auto count = store->count_users(ctx);
  if (!count) return fail(wrap(count.error(), "bootstrap: count users"));
  if (*count > 0) return EnsureAdminResult{};
  auto hash = authn::password_hasher().hash(ctx, password);
  if (!hash) return fail(wrap(hash.error(), "bootstrap: hash password"));
  store::User admin;
  admin.email = "admin";
  admin.password_hash = std::move(*hash);
  admin.role = "admin";
  admin.status = "active";
  auto created = store->create_user(ctx, admin);
  if (created) return EnsureAdminResult{std::move(*created), true};
  // Another instance sharing the database may have created it first.
  auto existing = store->user_by_email(ctx, "admin");
  if (existing && *existing) return EnsureAdminResult{std::move(**existing), false};
  // With no "admin" row to return, the insert's error is reported, not the lookup's, since the
  // insert is what failed first.
  return fail(wrap(created.error(), "bootstrap: create admin"));
}

}  // namespace malvoss::controlplane::bootstrap
