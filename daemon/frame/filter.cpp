#include "daemon/frame/filter.h"

Filter::Filter() = default;
Filter::~Filter() = default;
