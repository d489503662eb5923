#pragma once

class SonmarixInstanceConfig;

namespace codec {

// The one user-visible message of every decoding failure (kind 2, error); the cause goes to the log.
void postBitstreamError(SonmarixInstanceConfig& config);

}  // namespace codec
