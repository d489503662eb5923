#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "Datagram.h"

// Real RDS for the test source: type 0A groups (programme identification and programme-service name),
// each 16-bit block protected by its 10-bit checkword and offset word, sent as the differentially coded
// bit stream at the stream's RDS bit clock. The packets carry the bits that fall into their time span,
// so any RDS receiver can decode the multiplex that the decoder regenerates from them.
namespace streamgen {

enum class RdsOffset : uint8_t { A, B, C, CPrime, D };

// The offset word added to the checkword of a block in that position.
uint16_t rdsOffsetWord(RdsOffset offset);

// The 10-bit checkword of 16 information bits (generator x^10+x^8+x^7+x^5+x^4+x^3+1), before the offset.
uint16_t rdsCheckword(uint16_t information);

// The 26 bits of one block as sent: information bits then checkword XOR offset word.
uint32_t rdsBlock(uint16_t information, RdsOffset offset);

struct RdsProgramme {
    uint16_t pi = 0xC0DE;
    std::string ps = "SONMARIX";  // programme-service name, padded with spaces or cut to 8 characters
    uint8_t pty = 0;              // programme type, 5 bits
    bool tp = false;
    bool ta = false;
    bool music = true;
};

// The four information words of group 0A with the given segment (0 to 3) of the programme-service name.
std::array<uint16_t, 4> rdsGroup0A(const RdsProgramme& programme, unsigned segment);

// The endless bit stream of a programme: the 0A groups of segments 0, 1, 2, 3, 0, ... as 26-bit blocks,
// then differentially coded as an RDS modulator does before the biphase symbols.
class RdsBitSource {
public:
    explicit RdsBitSource(RdsProgramme programme);

    bool nextBit();  // the next differentially coded bit
    bool nextDataBit();  // the next bit before the differential coding (for tests)

private:
    void loadGroup();

    RdsProgramme programme;
    unsigned segment = 0;
    std::array<uint32_t, 4> blocks{};
    unsigned bitInGroup = 104;  // 104: a new group is needed
    bool lastCoded = false;
};

// The RDS section of one packet as the decoder reads it: header byte (bit 7, bit 6, bit count), the
// big-endian phase word, then the bits most significant first.
struct RdsSectionFields {
    bool headerBit7 = false;
    bool headerBit6 = false;
    uint16_t phaseWord = 0;
    std::vector<bool> bits;  // at most 63
};

Bytes writeRdsSection(const RdsSectionFields& fields);

}  // namespace streamgen
