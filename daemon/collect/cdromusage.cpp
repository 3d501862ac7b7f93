#include "daemon/collect/statusinfo.h"

// Optical-drive usage (code 18, "<h> hasMedia model", one record per drive).
// The drive table of the optical-media filter and the device table of the USB
// device filter are not read here yet: no drive is known, so nothing is
// stored, as with both filters unset.
bool StatusInfo::getCdromUsage()
{
    return true;
}
