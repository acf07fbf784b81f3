// The instrument models a bench can hold, by model name.
#include <stdexcept>

#include "identity_instrument.h"
#include "instrument.h"
#include "model_registry.h"

namespace sim {

std::unique_ptr<Instrument> MakeInstrument(const Json &config) {
    std::string model = config.value("model", "");
    if (auto made = MakeMatrixInstrument(model, config)) return made;
    if (model.rfind("SMU-", 0) == 0 || model == "QL721-CVIV" || model == "QL751-PGU")
        return std::make_unique<IdentityInstrument>(config);
    throw std::invalid_argument("unknown instrument model: " + model);
}

}  // namespace sim
