// Page records of the notification centre: one stored note as the page shows
// it, and the summary sent with "notifications:changed".
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.h"

namespace keplo::contract {

// One row of the inbox. Times are RFC 3339 in UTC with exactly three
// fraction digits ("2026-03-01T09:05:07.250Z"); readAt and resolvedAt are
// null while unset.
struct NotificationView {
  int64_t id = 0;
  std::string kind;
  std::string sessionId;
  std::string fenrowId;
  std::string subject;
  std::string title;
  std::string detail;
  int64_t level = 0;
  std::string createdAt;
  std::optional<std::string> readAt;
  std::optional<std::string> resolvedAt;

  friend bool operator==(const NotificationView&, const NotificationView&) = default;
};
KEPLO_RECORD(NotificationView, (),
             (id, kind, sessionId, fenrowId, subject, title, detail, level, createdAt, readAt, resolvedAt));

// "notifications:changed": the unread counts and the five newest rows.
struct NotificationsChanged {
  int64_t unread = 0;
  int64_t unreadPending = 0;
  json::List<NotificationView> latest;
};
KEPLO_RECORD(NotificationsChanged, (), (unread, unreadPending, latest));

}  // namespace keplo::contract
