#include "store/errors.h"

namespace keplo::store {

KEPLO_SENTINEL(ErrNotFound, "store: not found");
KEPLO_SENTINEL(ErrInvalid, "store: invalid argument");
KEPLO_SENTINEL(ErrConstraint, "store: constraint violated");
KEPLO_SENTINEL(ErrDefaultFenrow, "store: the default fenrow cannot be deleted");
KEPLO_SENTINEL(ErrSchemaTooNew, "store: database schema is newer than this build");

Error classify(const Error& err) {
  if (!err || Is(err, ErrConstraint)) return err;
  const auto* engine = As<sqlite::SqliteError>(err);
  if (engine != nullptr && engine->primary() == sqlite::kConstraint) {
    return Errorf("%w: %w", ErrConstraint, err);
  }
  return err;
}

Error affected(const Result<sqlite::ExecResult>& res) {
  if (!res) return classify(res.error());
  if (res->rows_affected == 0) return ErrNotFound;
  return {};
}

Error noRows(const Error& err) {
  if (Is(err, sqlite::ErrNoRows)) return ErrNotFound;
  return err;
}

}  // namespace keplo::store
