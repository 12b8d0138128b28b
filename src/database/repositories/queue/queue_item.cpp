/*
 * Converts one queue item between three forms: incoming JSON, outgoing JSON and a row of the
 * shared select. JSON text passes the strict parser before the field reader, while database rows
 * are read by column position. The list of fields is therefore repeated for each direction, and
 * again in the struct and the select of the header, so a new field has to be added in all of those
 * places.
 */
#include "database/repositories/queue/queue_item.hpp"

#include <utility>

#include "database/repositories/common.hpp"
#include "shared/json.hpp"

namespace tovrel::database::repositories::queue {

// Values are taken as sent: status may be any text and progress any integer the reader accepts.
// target_name and target_type are required here, although a stored item gets them from the joined
// target.
std::expected<QueueItem, std::string> QueueItem::from_json(const nlohmann::json& value) {
  auto reader = shared::ObjectReader::from(value, "struct QueueItem");
  if (!reader) return std::unexpected(std::move(reader.error()));
  QueueItem q;
  shared::RecordFields f(*reader);
  f.required("id", q.id)
      .required("target_id", q.target_id)
      .required("target_name", q.target_name)
      .required("target_type", q.target_type)
      .optional("file_id", q.file_id)
      .optional("folder_id", q.folder_id)
      .optional("folder_name", q.folder_name)
      .optional("subfolder", q.subfolder)
      .required("file_name", q.file_name)
      .required("file_path", q.file_path)
      .required("file_size", q.file_size)
      .optional("file_mime", q.file_mime)
      .optional("file_extension", q.file_extension)
      .optional("media_type", q.media_type)
      .optional("checksum", q.checksum)
      .required("status", q.status)
      .required("progress", q.progress)
      .required("retries", q.retries)
      .optional("error", q.error)
      .optional("discovered_at", q.discovered_at)
      .optional("upload_started_at", q.upload_started_at)
      .optional("uploaded_at", q.uploaded_at)
      .optional("monitoring_id", q.monitoring_id);
  return f.finish(std::move(q));
}

std::expected<QueueItem, std::string> QueueItem::parse(std::string_view text) {
  return shared::parse_record<QueueItem>(text);
}

// ordered_json keeps insertion order, so the order of these assignments is the key order the
// receiver sees.
nlohmann::ordered_json QueueItem::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id;
  out["target_id"] = target_id;
  out["target_name"] = target_name;
  out["target_type"] = target_type;
  out["file_id"] = shared::nullable(file_id);
  out["folder_id"] = shared::nullable(folder_id);
  out["folder_name"] = shared::nullable(folder_name);
  out["subfolder"] = shared::nullable(subfolder);
  out["file_name"] = file_name;
  out["file_path"] = file_path;
  out["file_size"] = file_size;
  out["file_mime"] = shared::nullable(file_mime);
  out["file_extension"] = shared::nullable(file_extension);
  out["media_type"] = shared::nullable(media_type);
  out["checksum"] = shared::nullable(checksum);
  out["status"] = status;
  out["progress"] = progress;
  out["retries"] = retries;
  out["error"] = shared::nullable(error);
  out["discovered_at"] = shared::nullable(discovered_at);
  out["upload_started_at"] = shared::nullable(upload_started_at);
  out["uploaded_at"] = shared::nullable(uploaded_at);
  out["monitoring_id"] = shared::nullable(monitoring_id);
  return out;
}

// Positions count from 0 along kQueueItemSelect: status is its sixteenth column and is read at 15.
// A column inserted in the middle of the select shifts every later number here.
std::expected<QueueItem, SqlError> read_queue_item(const Row& row) {
  QueueItem q;
  ColumnReader read(row);
  read(0, q.id)(1, q.target_id)(2, q.target_name)(3, q.target_type)(4, q.file_id)(5, q.folder_id)(
      6, q.folder_name)(7, q.subfolder)(8, q.file_name)(9, q.file_path)(10, q.file_size)(
      11, q.file_mime)(12, q.file_extension)(13, q.media_type)(14, q.checksum)(15, q.status)(
      16, q.progress)(17, q.retries)(18, q.error)(19, q.discovered_at)(20, q.upload_started_at)(
      21, q.uploaded_at)(22, q.monitoring_id);
  // Checked once after the whole chain; on an error the partly filled item is dropped.
  if (read.error()) return std::unexpected(*read.error());
  return q;
}

}  // namespace tovrel::database::repositories::queue
