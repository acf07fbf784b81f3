#pragma once

#include <memory>
#include <string>

#include "instrument.h"

namespace sim {

// The matrix models (QL710 ... QL713H); nullptr for any other model name.
std::unique_ptr<Instrument> MakeMatrixInstrument(const std::string &model, const Json &config);

}  // namespace sim
