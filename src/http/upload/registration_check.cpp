/*
 * Finds out whether a file is already registered by looking up its original name in the remote
 * folder. find_registered takes a kept listing if it is recent enough, otherwise read_listing
 * fetches the folder page by page and the result is kept for later checks. The kept map is shared
 * and guarded by its mutex, while the listings in it are immutable and can be read without the
 * lock.
 */
#include "http/upload/registration_check.hpp"

#include <utility>

#include "http/targets/media_page.hpp"
#include "http/upload/registration_listings.hpp"
#include "telemetry/log.hpp"

namespace tovrel::http::upload {

namespace {

constexpr std::string_view kLogTarget = "app::http::upload::registration_check";
constexpr std::int32_t kPageSize = 200;
constexpr std::int32_t kMaxPages = 10000;

using Clock = std::chrono::steady_clock;
using detail::Listing;
using Key = detail::ListingKey;

detail::KeptListings& kept() { return detail::kept_listings(); }

std::expected<std::shared_ptr<const Listing>, std::string> read_listing(
    const RegisteredLookup& lookup) {
  auto listing = std::make_shared<Listing>();
  // Read from before the first page: whatever the service applied before then is listed.
  listing->read_at = Clock::now();
  const auto kind = lookup.video ? targets::MediaKind::Video : targets::MediaKind::Photo;
  for (std::int32_t page = 1; page < kMaxPages; ++page) {
    auto raw = targets::fetch_media_page(
        {lookup.target_id, lookup.target_type, kind, lookup.folder_id, page, kPageSize},
        lookup.video ? "get_videos_page" : "get_photos_page");
    if (!raw) return std::unexpected(std::move(raw.error()));
    const auto add = [&](const std::string& name, std::int64_t id) {
      listing->ids.try_emplace(name, id);
    };
    if (lookup.video) {
      for (const auto& item : targets::video_records(*raw)) add(item.nome, item.id);
    } else {
      for (const auto& item : targets::photo_records(*raw)) add(item.nome, item.id);
    }
    const auto items = raw->items.size();
    // An empty page ends the loop whatever the metadata says. With last_page 3, page 3 is the
    // last; without last_page, a page of 200 items goes on and one of 199 stops.
    const bool last =
        items == 0 || (raw->meta.last_page ? page >= *raw->meta.last_page
                                           : items < static_cast<std::size_t>(kPageSize));
    if (last) break;
  }
  return listing;
}

}  // namespace

detail::KeptListings& detail::kept_listings() {
  static auto* kept = new KeptListings();
  return *kept;
}

std::expected<std::optional<std::int64_t>, std::string> find_registered(
    const RegisteredLookup& lookup) {
  // The root is stored as folder 0, so an absent folder and an explicit 0 share one listing.
  const Key key{lookup.target_id, lookup.video, lookup.folder_id.value_or(0)};
  std::shared_ptr<const Listing> listing;
  {
    // Held only for the lookup, not during the fetch, so a slow folder does not block other
    // checks. Two checks may therefore read the same folder at once.
    std::lock_guard lock(kept().mutex);
    if (auto it = kept().listings.find(key);
        it != kept().listings.end() && it->second->read_at >= lookup.since) {
      listing = it->second;
    }
  }
  if (!listing) {
    auto read = read_listing(lookup);
    if (!read) {
      telemetry::warn(kLogTarget, "[HTTP] - erro ao listar pasta remota para verificar registro",
                      {{"target_id", lookup.target_id},
                       {"original_name", lookup.original_name},
                       telemetry::error_field("error", read.error())});
      // A failed read is not kept, so the next check tries again.
      return std::unexpected(std::move(read.error()));
    }
    listing = std::move(*read);
    std::lock_guard lock(kept().mutex);
    auto& slot = kept().listings[key];
    // Of two concurrent reads the one begun later stays, whichever finishes first.
    if (!slot || slot->read_at < listing->read_at) slot = listing;
  }
  const auto found = listing->ids.find(lookup.original_name);
  if (found == listing->ids.end()) return std::optional<std::int64_t>{};
  telemetry::info(kLogTarget, "[HTTP] - registro anterior encontrado na pasta remota",
                  {{"target_id", lookup.target_id},
                   {"original_name", lookup.original_name},
                   {"remote_id", found->second}});
  // For a photo, 0 only says that the name was found.
  return std::optional<std::int64_t>{lookup.video ? found->second : 0};
}

}  // namespace tovrel::http::upload
