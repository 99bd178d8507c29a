// The page-error mapping every hub feature shares: apiError builds a coded error
// ("code: detail", its cause kept), mapErr turns every other error into one,
// and errCode reads an error's code.
//
// mapErr, in order: no error stays none; an error that is or wraps a coded
// error gives that coded error bare (the first met from the outside in); a
// health error gives a coded error with its code and detail and the whole
// error as cause; otherwise the code comes from the shared error values it
// wraps (store, files, agents, hook installer, history, usage; ENOENT is
// not_found), else internal — unless the text already begins with one of
// the eight codes the page reads and ": ", which passes unchanged; the new
// coded error's detail is the error's whole text.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "core/contract/errors.h"

namespace keplo::core {

// A coded page error.
inline Error apiError(std::string_view code, std::string detail, Error cause = {}) {
  return contract::Coded(code, std::move(detail), std::move(cause));
}

Error mapErr(const Error& err);

// The page code of an error as the page reads it after mapErr: the coded
// error's code, else the code an uncoded text begins with, else "internal".
std::string errCode(const Error& err);

}  // namespace keplo::core
