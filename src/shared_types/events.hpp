#pragma once
// Payloads of application events that belong to no other record family.

#include "shared_types/feedback.hpp"

namespace ravlin::shared_types {

// The payload of the panic notification: the same four keys, in the same
// order and with the same values, as the panic details of a feedback report.
// It has no type description of its own.
using PanicEvent = FeedbackPanicDetails;

}  // namespace ravlin::shared_types
