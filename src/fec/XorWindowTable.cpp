/*
 * Prepares two 16-entry XOR tables: binding assigns the computed entries their workspace buffers,
 * then each build points the single entries into a group and fills the rest.
 */
#include "fec/ErasureKernels.h"

namespace fec {

namespace {

// Entries backed by window buffers, in buffer order.
constexpr int kComputedEntries[11] = {3, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15};

}  // namespace

void bindXorWindowBuffers(XorWindowTable* windowTables, uint8_t* workspace, int32_t subBlockBytes) {
  for (int t = 0; t < 2; ++t) {
    XorWindowTable& table = windowTables[t];
    for (uint8_t*& e : table.entry) e = nullptr;
    // Needs 22 * subBlockBytes of workspace; entry 6 of the second table starts at 13 *
    // subBlockBytes.
    for (int b = 0; b < 11; ++b) table.entry[kComputedEntries[b]] = workspace + (t * 11 + b) * subBlockBytes;
  }
}

// Entries 1, 2, 4 and 8 alias the group, without copying.
void buildXorWindowTable(const XorKernels& kernels, XorWindowTable& table, uint8_t* group, int32_t subBlockBytes) {
  table.entry[1] = group;
  table.entry[2] = group + subBlockBytes;
  table.entry[4] = group + 2 * subBlockBytes;
  table.entry[8] = group + 3 * subBlockBytes;
  kernels.fillWindowCombinations(table.entry, subBlockBytes);
}

}  // namespace fec
