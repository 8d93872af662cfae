#pragma once
// Every property and data payload view and builder of the Kivo protocol, in one include.
#include "protocol/KivoArrays.h"
#include "protocol/KivoComboBox.h"
#include "protocol/KivoDataPackets.h"
#include "protocol/KivoEnums.h"
#include "protocol/KivoErrorMessage.h"
#include "protocol/KivoModuleDescriptors.h"
#include "protocol/KivoPacket.h"
#include "protocol/KivoProperty.h"
#include "protocol/KivoRecordingTrialDescriptor.h"
#include "protocol/KivoScalars.h"
#include "protocol/KivoSosFilterDesc.h"
#include "protocol/KivoStreamDescriptors.h"
