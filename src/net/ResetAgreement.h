#pragma once

enum class AgreementVerdict {
    kKept,     // the parameters in force
    kFirst,    // the first reset packet: taken as it comes, there is nothing to keep yet
    kHeld,     // different from what is in force and from the reset packet before: not taken
    kChanged,  // the same as the reset packet before, and now in force
};

// Parameters that a reset packet brings for the stream as a whole. Garbage that passes as a reset packet
// (a wrong key meets the 8-bit check once in 256 packets; an unprotected port takes any datagram that
// parses) must not change them, so a change is taken only when two consecutive reset packets bring it.
template <typename Parameters>
class ResetAgreement {
public:
    // Judges the parameters of one reset packet; inForce() holds what is in force afterwards.
    AgreementVerdict offer(const Parameters& offered) {
        const Parameters before = previous;
        previous = offered;
        if (!known) {
            known = true;
            current = offered;
            return AgreementVerdict::kFirst;
        }
        if (offered == current) {
            return AgreementVerdict::kKept;
        }
        if (offered == before) {
            current = offered;
            return AgreementVerdict::kChanged;
        }
        return AgreementVerdict::kHeld;
    }

    bool hasParameters() const { return known; }
    const Parameters& inForce() const { return current; }

private:
    bool known = false;
    Parameters current{};
    Parameters previous{};  // of the last reset packet offered
};
