// The /api routes the interface calls itself: target lists, one target, statistics and media
// deletion, and the small thumbnails every record points at.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "fake-service/request_checks.hpp"
#include "fake-service/service_impl.hpp"

namespace tovrel::fake {

using json = nlohmann::json;

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for bytes of UTF-8 text.
std::string lower_ascii(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Formats with two decimals and then swaps the point for a comma, with no thousands separator:
// 1234.5 gives "R$ 1234,50", while "default" keeps the plain number.
json money(double value) {
  auto text = fmt::format("{:.2f}", value);
  std::ranges::replace(text, '.', ',');
  return {{"default", value}, {"formatted", "R$ " + text}, {"currency", "BRL"}};
}

// Keys in `extra` overwrite those already in the record, and anything but an object is ignored.
// "estatisticas" is held back because route_statistics lays it over its own reply.
void merge(json& record, const json& extra) {
  if (!extra.is_object()) return;
  for (const auto& [key, value] : extra.items()) {
    if (key != "estatisticas") record[key] = value;
  }
}

}  // namespace

std::string thumbnail_url(std::string_view name) {
  // The page's policy lets images come from https hosts or data: only, and no https host
  // answers here: a small drawn tile per name instead.
  std::uint32_t hash = 2166136261u;
  // Unsigned arithmetic wraps at 32 bits, so the same name gives the same hash, and with it the
  // same colours, on every call.
  for (const unsigned char c : name) hash = (hash ^ c) * 16777619u;
  // The hue falls in 0..359. The second gradient stop lies 40 degrees further on and wraps round
  // the circle: hue 350 pairs with 30.
  const int hue = static_cast<int>(hash % 360);
  const auto svg = fmt::format(
      "<svg xmlns='http://www.w3.org/2000/svg' width='160' height='120'>"
      "<defs><linearGradient id='g' x1='0' y1='0' x2='1' y2='1'>"
      "<stop offset='0' stop-color='hsl({},55%,62%)'/><stop offset='1' stop-color='hsl({},45%,38%)'/>"
      "</linearGradient></defs><rect width='160' height='120' fill='url(#g)'/>"
      "<circle cx='118' cy='36' r='14' fill='rgba(255,255,255,.55)'/>"
      "<path d='M0 120 L52 62 L88 98 L112 76 L160 120 Z' fill='rgba(0,0,0,.28)'/></svg>",
      hue, (hue + 40) % 360);
  std::string out = "data:image/svg+xml,";
  for (const unsigned char c : svg) {
    // Only letters, digits and this punctuation go through as they are. '#' has to be escaped,
    // since it would start a URL fragment and cut the image off at url(#g); a literal '%' becomes
    // %25 so that it is not read as an escape.
    if (std::isalnum(c) ||
        std::string_view("-_.~'=:/(),;!*").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// An owner of 0 means none was set, and such a target counts as the first user's. With no users
// the 0 is returned as it is, which keeps front() from being called on an empty list.
std::int64_t FakeService::Impl::owner_of(const Target& t) const {
  return t.owner != 0 || users.empty() ? t.owner : users.front().id;
}

// `user` is an index into `users`, not an id; an index out of range simply yields a record that is
// not the caller's own. The callers in this file hold `mutex` while the record is built.
json FakeService::Impl::target_record(const TargetState& state, std::size_t user) const {
  const auto& t = state.target;
  const bool mine = user < users.size() && users[user].id == owner_of(t);
  const auto day = state.created;
  // Spreads the creation counter over months of 28 days, so each result is a valid date: 30 gives
  // day 1 + 30 % 28 = 3 and month 1 + 30 / 28 = 2, so 2026-02-03. After 336 steps the dates start
  // again at January, which is why the lists sort by `created` and not by this text.
  const json date = {
      {"default", fmt::format("2026-{:02}-{:02} 10:00:00", 1 + (day / 28) % 12, 1 + day % 28)},
      {"formatted", fmt::format("{:02}/{:02}/2026", 1 + day % 28, 1 + (day / 28) % 12)}};
  json record = album_json(t);
  record["capa"] = thumbnail_url(t.title.value_or(t.id));
  record["local"] = nullptr;
  record[t.kind == TargetKind::evento ? "data_inicio" : "data_cadastro"] = date;
  record["status"] = 1;
  record["status_desc"] = "Online";
  record["tipo"] = t.kind == TargetKind::evento ? "eventos" : "publico";
  record["is_owner"] = mine;
  record["is_admin"] = mine;
  record["is_subscribed"] = true;
  record["subscription_status"] = "1";
  record["url_qrcode"] = nullptr;
  record["total_fotos"] = state.photos.count();
  record["total_videos"] = state.videos.count();
  // Merged last, so a target's extra fields can replace any value set above, including the title,
  // status and type that the list filters look at.
  merge(record, t.extra);
  return record;
}

http::Response FakeService::Impl::route_target_list(Call& call) {
  // A throwaway record that carries only the query string, so that query_param can do the parsing.
  RecordedRequest probe;
  probe.query = call.req.query;
  const auto page_text = probe.query_param("page").value_or("1");
  const auto per_text = probe.query_param("perPage");
  const auto page = parse_int(page_text);
  // 0 stands for "no perPage given" from here on. That is why an explicit perPage=0 is refused
  // below along with negative and non-numeric values.
  const auto per_page = per_text ? parse_int(*per_text) : std::optional<std::int64_t>(0);
  if (!page || !per_page || *per_page < 0 || (per_text && *per_page == 0)) {
    return invalid_reply({{"perPage", {"Os parâmetros page e perPage devem ser inteiros."}}});
  }
  const auto order = probe.query_param("order").value_or("data_desc");
  if (order != "data_desc" && order != "data_asc" && order != "titulo_asc" &&
      order != "titulo_desc") {
    return invalid_reply({{"order", {"Ordenação inválida."}}});
  }
  const auto search = lower_ascii(probe.query_param("search").value_or(""));
  const auto tipo = probe.query_param("tipo");
  const auto status = probe.query_param("status");
  const auto& s = call.segments;
  // Dereferenced without a check: the first segment must already be one that names a target kind.
  const auto kind = *kind_of_segment(s[0]);
  // Albums for sale and own events are the user's own; the other two lists are the shared ones.
  const bool shared =
      s.size() == 2 && (s[1] == "compartilhados" || s[1] == "eventos-participantes");
  return run_effect(call, [&] {
    // Held to the end of the reply, because `found` and `kept` store pointers into `targets`.
    std::lock_guard lock(mutex);
    const auto me = users[call.user].id;
    std::vector<const TargetState*> found;
    for (const auto& [id, state] : targets) {
      const auto& t = state.target;
      if (t.kind != kind || t.deleted) continue;
      const bool member = std::ranges::find(t.shared_with, me) != t.shared_with.end();
      // The shared lists go by membership alone, the user's own lists by ownership alone, so a
      // target shared with its own owner can appear in both.
      if (shared ? !member : owner_of(t) != me) continue;
      found.push_back(&state);
    }
    std::vector<json> rows;
    std::vector<const TargetState*> kept;
    for (const auto* state : found) {
      // Filters run on the finished record rather than on the target, so values that came from its
      // extra fields are matched too.
      auto record = target_record(*state, call.user);
      const auto title =
          record.value("title", json()).is_string() ? record["title"].get<std::string>() : "";
      if (!search.empty() && lower_ascii(title).find(search) == std::string::npos) continue;
      if (tipo && record.value("tipo", json()) != *tipo) continue;
      // Status may be a number or a string. The number 1 dumps as 1 and matches the first
      // comparison; the string "1" dumps with its quotes and matches only the second.
      if (status && record.value("status", json()).dump() != *status &&
          record.value("status", json()) != *status) {
        continue;
      }
      // `rows` and `kept` grow together, so one index refers to the same target in both.
      rows.push_back(std::move(record));
      kept.push_back(state);
    }
    std::vector<std::size_t> index(rows.size());
    for (std::size_t i = 0; i < index.size(); ++i) index[i] = i;
    // Sorts indexes instead of rows so that the two lists stay aligned. Being stable, it leaves
    // equal titles or creation values in the order of `targets`, in descending order too, since
    // there the operands are swapped rather than the result reversed.
    std::ranges::stable_sort(index, [&](std::size_t a, std::size_t b) {
      if (order == "titulo_asc" || order == "titulo_desc") {
        const auto ta = lower_ascii(rows[a].value("title", json("")).is_string()
                                        ? rows[a]["title"].get<std::string>()
                                        : "");
        const auto tb = lower_ascii(rows[b].value("title", json("")).is_string()
                                        ? rows[b]["title"].get<std::string>()
                                        : "");
        return order == "titulo_asc" ? ta < tb : tb < ta;
      }
      return order == "data_asc" ? kept[a]->created < kept[b]->created
                                 : kept[b]->created < kept[a]->created;
    });
    const auto total = static_cast<std::int64_t>(rows.size());
    // Without perPage everything fits on one page. The minimum of 1 avoids a division by zero
    // below when nothing matched.
    const std::int64_t per = *per_page == 0 ? std::max<std::int64_t>(total, 1) : *per_page;
    // Page 0 or a negative page is treated as page 1 instead of being refused.
    const std::int64_t current = std::max<std::int64_t>(*page, 1);
    // Rounds up: 45 rows at 20 per page give (45 + 19) / 20 = 3 pages. An empty list still reports
    // one.
    const std::int64_t last = std::max<std::int64_t>(1, (total + per - 1) / per);
    json data = json::array();
    // Page 3 of those 45 rows covers indexes 40 to 44. A page past the last runs no iteration and
    // answers with empty data and its own number in the meta block.
    for (auto i = (current - 1) * per; i < std::min(total, current * per); ++i) {
      data.push_back(rows[index[static_cast<std::size_t>(i)]]);
    }
    return json_reply(
        200,
        {{"success", true},
         {"message", "Listagem realizada com sucesso"},
         {"data", data},
         {"meta",
          {{"current_page", current}, {"last_page", last}, {"per_page", per}, {"total", total}}}});
  });
}

http::Response FakeService::Impl::route_target_get(Call& call) {
  return run_effect(call, [&] {
    std::lock_guard lock(mutex);
    http::Response refusal;
    const auto kind = *kind_of_segment(call.segments[0]);
    // When no target comes back, `refusal` is the reply to send; the same pattern serves the
    // statistics and deletion routes.
    auto* t = find_target(kind, call.segments[1], call.user, refusal);
    if (t == nullptr) return refusal;
    auto record = target_record(*t, call.user);
    // An event is always answered bare; an album in its envelope unless the shape says not.
    if (kind == TargetKind::evento || options.shapes.album_bare) return json_reply(200, record);
    return json_reply(200, {{"success", true}, {"data", record}});
  });
}

http::Response FakeService::Impl::route_statistics(Call& call) {
  return run_effect(call, [&] {
    std::lock_guard lock(mutex);
    http::Response refusal;
    auto* t = find_target(*kind_of_segment(call.segments[0]), call.segments[1], call.user, refusal);
    if (t == nullptr) return refusal;
    // Sales and visits are fixed at zero, while the photo, video and folder totals come from the
    // target's current trees and so follow deletions.
    json stats = {{"venda_total_album", money(0)},
                  {"venda_total_album_geral", money(0)},
                  {"ticket_medio", money(0)},
                  {"has_comissao", false},
                  {"numero_fotos_vendidas", 0},
                  {"numero_videos_vendidos", 0},
                  {"total_visitas", 0},
                  {"total_fotos", t->photos.count()},
                  {"total_videos", t->videos.count()},
                  {"total_vendas", 0},
                  {"total_pastas_fotos", t->photos.folders.size()},
                  {"total_pastas_videos", t->videos.folders.size()}};
    // Replaces or adds figures key by key, so a target can supply a few of them and keep the
    // defaults for the rest.
    if (const auto extra = t->target.extra.find("estatisticas");
        extra != t->target.extra.end() && extra->is_object()) {
      for (const auto& [key, value] : extra->items()) stats[key] = value;
    }
    return json_reply(200, {{"success", true}, {"data", stats}});
  });
}

// Both lists are checked in full before run_effect is entered, so one bad id refuses the request
// with nothing deleted.
http::Response FakeService::Impl::route_delete_media(Call& call) {
  if (auto bad = check_json(call, {{"fotos", Type::array, false}, {"videos", Type::array, false}},
                            false)) {
    return *bad;
  }
  std::map<MediaKind, std::vector<std::string>> ids;
  for (const auto& [key, media] :
       {std::pair{"fotos", MediaKind::photo}, std::pair{"videos", MediaKind::video}}) {
    if (!call.json->contains(key)) continue;
    const auto& list = call.json->at(key);
    // A list that is present but empty is refused, unlike one that is left out, which is skipped
    // above.
    if (list.empty()) return invalid_reply({{key, {"A lista não pode ser vazia."}}});
    for (const auto& id : list) {
      // The interface sends ids as text.
      if (!id.is_string()) return invalid_reply({{key, {"Os ids devem ser textos."}}});
      ids[media].push_back(id.get<std::string>());
    }
  }
  // Reached with no ids only when both keys were absent.
  if (ids.empty()) return invalid_reply({{"fotos", {"Informe fotos ou videos."}}});
  return run_effect(call, [&] {
    std::lock_guard lock(mutex);
    http::Response refusal;
    auto* t = find_target(*kind_of_segment(call.segments[0]), call.segments[1], call.user, refusal);
    if (t == nullptr) return refusal;
    std::size_t removed = 0;
    for (const auto& [media, wanted] : ids) {
      // Ids are looked for in every folder of their media kind, and a folder emptied this way
      // keeps its entry.
      for (auto& [folder, items] : t->tree(media).media) {
        removed += std::erase_if(items, [&](const json& item) {
          const auto id = item.value("id", json());
          // Stored ids may be numbers while the wanted ones are text, so 17 is dumped to "17"
          // before comparing.
          const auto text = id.is_string() ? id.get<std::string>() : id.dump();
          return std::ranges::find(wanted, text) != wanted.end();
        });
      }
    }
    // `removed` counts the items erased, not the ids asked for: an id that matches nothing adds 0,
    // one sent twice counts its item once, and the reply is a success either way.
    return json_reply(
        200, {{"success", true}, {"message", fmt::format("{} mídia(s) excluída(s)", removed)}});
  });
}

}  // namespace tovrel::fake
