/*
 * Defines the global circular buffer gConfigBuffer, named configBuffer in its log messages.
 */
#include "network/ConfigBuffer.h"

namespace Network {

CircularKivoBuffer gConfigBuffer(kConfigBufferBytes, "configBuffer");

}  // namespace Network
