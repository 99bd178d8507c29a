// One statement through the extended protocol, rows streamed into a result
// buffer in single-row mode.
#include <libpq-fe.h>

#include "dbx/pg/internal.h"
#include "dbx/resultbuf/resultbuf.h"

namespace keplo::dbx::pg {

Result<std::shared_ptr<ResultHandle>> runStatement(const Context& ctx, Link& link, const TypeNamer& types,
                                                   const NoticeSource& notices, std::string_view text,
                                                   const std::vector<Value>& args, const RunOptions& opts) {
  std::vector<std::optional<std::string>> enc = encodeArgs(args);
  std::vector<const char*> values;
  values.reserve(enc.size());
  for (const auto& v : enc) values.push_back(v ? v->c_str() : nullptr);
  std::string sql(text);
  PGconn* conn = link.raw();
  if (PQsendQueryParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                        values.empty() ? nullptr : values.data(), nullptr, nullptr, 0) == 0) {
    return Fail(mapResultErr(nullptr, conn));
  }
  link.Sent();
  (void)PQsetSingleRowMode(conn);

  auto buf = std::make_shared<resultbuf::Buffer>(opts.SpillDir, resultbuf::kMemRows, resultbuf::kMemBytes);
  bool columns_set = false;
  bool stopped = false;  // capped: the rest is read and dropped
  bool has_columns = false;
  int64_t rows = 0;
  std::string tag;
  keplo::Error failure;
  auto setColumns = [&](const PGresult* r) {
    if (columns_set) return;
    columns_set = true;
    int n = PQnfields(r);
    has_columns = n > 0;
    std::vector<Column> cols;
    cols.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      cols.push_back(Column{PQfname(r, i), types(PQftype(r, i)), true});
    }
    buf->SetColumns(std::move(cols));
  };
  for (;;) {
    Result<std::shared_ptr<pg_result>> next = link.Next(ctx);
    if (!next) {
      failure = next.error();
      break;
    }
    PGresult* r = next->get();
    if (!r) break;
    switch (PQresultStatus(r)) {
      case PGRES_SINGLE_TUPLE: {
        setColumns(r);
        if (stopped || failure) break;
        if (buf->Full(opts.MaxRows, opts.MaxBytes)) {
          buf->SetCapped();
          stopped = true;
          break;
        }
        int n = PQnfields(r);
        std::vector<Value> row;
        row.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
          const char* raw = PQgetisnull(r, 0, i) ? nullptr : PQgetvalue(r, 0, i);
          row.push_back(decodeText(PQftype(r, i), raw, static_cast<size_t>(PQgetlength(r, 0, i))));
        }
        if (keplo::Error err = buf->Append(std::move(row))) {
          if (Is(err, resultbuf::ErrMemoryCap)) {
            stopped = true;
          } else {
            failure = err;
          }
          break;
        }
        ++rows;
        if (opts.Progress && rows % 10000 == 0) opts.Progress(rows);
        break;
      }
      case PGRES_TUPLES_OK:
        setColumns(r);
        tag = PQcmdStatus(r);
        break;
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        tag = PQcmdStatus(r);
        break;
      default:
        if (!failure) failure = mapResultErr(r, conn);
        break;
    }
  }
  if (failure) {
    (void)buf->Close();
    return Fail(failure);
  }
  if (!columns_set) buf->SetColumns({});
  if (opts.Progress) opts.Progress(rows);
  auto res = std::make_shared<resultbuf::Result>(buf);
  res->SetAffected(has_columns ? -1 : affectedOf(tag));
  if (notices) {
    for (Notice& n : notices()) res->AddNotice(std::move(n));
  }
  return std::shared_ptr<ResultHandle>(res);
}

}  // namespace keplo::dbx::pg
