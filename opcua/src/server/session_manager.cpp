/*
 * Keeps the server's sessions in one map keyed by authentication token, guarded by `mutex_`; each
 * entry's own mutex, which guards `activated` and the fields beside it, is taken only while the
 * manager's lock is already held. Every removal path sets the entry's `removed` flag under the
 * lock before the entry leaves the map, so that a caller's remembered entry stops being found
 * without the manager's lock. The map's hash and equality are transparent, so a token can be
 * looked up straight from the bytes of a request, with no NodeId built.
 */
#include "server/session_manager.h"

#include <algorithm>

#include "crypto/crypto.h"

namespace opcua::server {

ByteString random_bytes(std::size_t count) {
  return ByteString(crypto::random_bytes(count));
}

std::shared_ptr<SessionEntry> SessionManager::create(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  // A limit of 0 means no limit. At the limit the scan locks each entry to read `activated` and
  // picks the earliest `created`; with two allowed and both activated, null comes back and nothing
  // is evicted.
  if (max_sessions_ != 0 && by_token_.size() >= max_sessions_) {
    // Sessions that were never activated must not lock everyone out.
    auto oldest = by_token_.end();
    for (auto it = by_token_.begin(); it != by_token_.end(); ++it) {
      std::lock_guard entry_lock(it->second->mutex);
      if (it->second->activated) continue;
      if (oldest == by_token_.end() || it->second->created < oldest->second->created) oldest = it;
    }
    if (oldest == by_token_.end()) return nullptr;
    oldest->second->removed = true;
    by_token_.erase(oldest);
  }
  // Ids count up and are never reused while the server runs; after 2^32 - 1
  // sessions no new one is made.
  if (next_id_ == 0) return nullptr;
  auto entry = std::make_shared<SessionEntry>(next_id_++, continuation_limit_);
  entry->session_node_id = NodeId(1, entry->id());
  // The session node gets a numeric id in namespace 1, while the token clients present is 32
  // random bytes as an opaque id in namespace 0.
  entry->authentication_token = NodeId(0, random_bytes(32));
  entry->session->set_timeout(timeout);
  entry->session->touch();
  by_token_.emplace(entry->authentication_token, entry);
  return entry;
}

std::shared_ptr<SessionEntry> SessionManager::find(const NodeId& token) const {
  std::lock_guard lock(mutex_);
  const auto it = by_token_.find(token);
  return it == by_token_.end() ? nullptr : it->second;
}

std::shared_ptr<SessionEntry> SessionManager::find(const OpaqueToken& token) const {
  std::lock_guard lock(mutex_);
  const auto it = by_token_.find(token);
  return it == by_token_.end() ? nullptr : it->second;
}

std::shared_ptr<SessionEntry> SessionManager::find(const OpaqueToken& token,
                                                   std::weak_ptr<SessionEntry>& recent) const {
  // The token of an entry never changes; `removed` is set under the lock
  // before the entry leaves the map, so a removed entry is not found here.
  if (auto entry = recent.lock();
      entry && !entry->removed.load() && TokenEqual()(token, entry->authentication_token)) {
    return entry;
  }
  // The slow path also stores what it found in `recent`, and a null result clears the memo.
  auto entry = find(token);
  recent = entry;
  return entry;
}

namespace {

// Multiplying by an odd 64-bit constant spreads the namespace over every bit, so equal bytes in
// different namespaces hash apart; namespace 0 adds nothing to the bytes' hash.
std::size_t hash_opaque(std::uint16_t ns, std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return std::hash<std::string_view>()(text) ^ (std::size_t(ns) * 0x9E3779B97F4A7C15ull);
}

}  // namespace

std::size_t SessionManager::TokenHash::operator()(const NodeId& token) const noexcept {
  // This must give the same hash as the OpaqueToken overload for the same namespace and bytes, or
  // a lookup from a request would miss. Ids that are not opaque never equal an OpaqueToken, so
  // their own hash serves.
  if (token.id_type() == IdType::Opaque)
    return hash_opaque(token.namespace_index(), token.opaque().bytes());
  return token.hash();
}

std::size_t SessionManager::TokenHash::operator()(const OpaqueToken& token) const noexcept {
  return hash_opaque(token.namespace_index, token.bytes);
}

bool SessionManager::TokenEqual::operator()(const OpaqueToken& a, const NodeId& b) const {
  // A null opaque id never matches a token.
  return b.id_type() == IdType::Opaque && b.namespace_index() == a.namespace_index &&
         !b.opaque().is_null() && std::ranges::equal(b.opaque().bytes(), a.bytes);
}

// A linear scan over every session, since the map is keyed by token and not by id.
std::shared_ptr<SessionEntry> SessionManager::find_by_id(std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  for (const auto& [token, entry] : by_token_) {
    if (entry->id() == id) return entry;
  }
  return nullptr;
}

bool SessionManager::remove(const NodeId& token) {
  std::lock_guard lock(mutex_);
  const auto it = by_token_.find(token);
  if (it == by_token_.end()) return false;
  it->second->removed = true;
  by_token_.erase(it);
  return true;
}

std::vector<std::shared_ptr<SessionEntry>> SessionManager::remove_expired(
    std::chrono::steady_clock::time_point now) {
  std::vector<std::shared_ptr<SessionEntry>> out;
  std::lock_guard lock(mutex_);
  for (auto it = by_token_.begin(); it != by_token_.end();) {
    bool late = false;
    {
      std::lock_guard entry_lock(it->second->mutex);
      // An activation time-out of 10 s removes a session never activated when it is 11 s old, even
      // though its session time-out has not passed.
      late = !it->second->activated && it->second->created + activation_timeout_ < now;
    }
    if (late || it->second->session->expired(now)) {
      it->second->removed = true;
      // The entry is moved into `out` before its map node is erased, so the caller gets it without
      // another reference count change.
      out.push_back(std::move(it->second));
      it = by_token_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::vector<std::uint32_t> SessionManager::ids(std::uint32_t& next) const {
  std::vector<std::uint32_t> out;
  std::lock_guard lock(mutex_);
  // It is read under the same lock as the ids, so the two agree.
  next = next_id_;
  out.reserve(by_token_.size());
  for (const auto& [token, entry] : by_token_) out.push_back(entry->id());
  return out;
}

std::vector<std::uint32_t> SessionManager::activated_channels() const {
  std::vector<std::uint32_t> out;
  std::lock_guard lock(mutex_);
  for (const auto& [token, entry] : by_token_) {
    std::lock_guard entry_lock(entry->mutex);
    if (entry->activated) out.push_back(entry->channel_id);
  }
  return out;
}

std::vector<std::shared_ptr<SessionEntry>> SessionManager::remove_all() {
  std::vector<std::shared_ptr<SessionEntry>> out;
  std::lock_guard lock(mutex_);
  for (auto& [token, entry] : by_token_) {
    entry->removed = true;
    out.push_back(std::move(entry));
  }
  by_token_.clear();
  return out;
}

std::vector<std::shared_ptr<SessionEntry>> SessionManager::all() const {
  std::vector<std::shared_ptr<SessionEntry>> out;
  {
    std::lock_guard lock(mutex_);
    out.reserve(by_token_.size());
    for (const auto& [token, entry] : by_token_) out.push_back(entry);
  }
  // The sort runs after the lock is let go, so the lock is held only for the copy.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->id() < b->id(); });
  return out;
}

std::size_t SessionManager::count() const {
  std::lock_guard lock(mutex_);
  return by_token_.size();
}

}  // namespace opcua::server
