#include "codec/ResetAgreement.h"

namespace codec {

ResetAgreement::Verdict ResetAgreement::offer(const OutputParameters& offered) {
    const OutputParameters before = previous;
    previous = offered;
    if (!known) {
        known = true;
        current = offered;
        return Verdict::kFirst;
    }
    if (offered == current) {
        return Verdict::kKept;
    }
    if (offered == before) {
        current = offered;
        return Verdict::kChanged;
    }
    return Verdict::kHeld;
}

}  // namespace codec
