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

// The page's list request: kinds (empty: every kind), a fenrow, unread
// only, ids below `before` (0: the first page), at most `limit` rows (0: 50).
struct NotificationFilter {
  json::List<std::string> kinds = json::List<std::string>::Empty();
  std::string fenrowId;
  bool unreadOnly = false;
  int64_t before = 0;
  int64_t limit = 0;
};
KEPLO_RECORD(NotificationFilter, (), (kinds, fenrowId, unreadOnly, before, limit));

// One page of the inbox.
struct NotificationPage {
  json::List<NotificationView> items = json::List<NotificationView>::Empty();
  int64_t total = 0;
  int64_t unread = 0;
  int64_t unreadPending = 0;
  std::optional<int64_t> nextBefore;
};
KEPLO_RECORD(NotificationPage, (), (items, total, unread, unreadPending, nextBefore));

// The system's notification permission: auth is "unsupported",
// "not_determined", "denied", "authorized" or "error".
struct NotificationStatus {
  std::string auth;
  std::string error;
  bool canOpenSettings = false;
};
KEPLO_RECORD(NotificationStatus, (), (auth, error, canOpenSettings));

// "ui:focus-session": show a session, opening `open` ("pending", "review",
// "context" or "session").
struct FocusSession {
  std::string sessionId;
  std::string open;
};
KEPLO_RECORD(FocusSession, (), (sessionId, open));

// "ui:navigate": show a place of the page ("usage", "settings").
struct Navigate {
  std::string target;
};
KEPLO_RECORD(Navigate, (), (target));

}  // namespace keplo::contract
