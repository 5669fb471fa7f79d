// Texts of the home view that follow rules: the display form of device ids,
// the device code typed into the connect box, the copied host details.
#pragma once

#include <QString>

namespace kestov {

// A 9-digit code as three groups of three ("123 456 789"); another id of at
// most 16 characters unchanged; a longer one as its first 8 characters, "…"
// and its last 4.
QString ShortId(const QString& id);

// The typed text without spaces, tabs, line ends and hyphens.
QString CleanDeviceCode(const QString& text);

// Whether `id` is a 9-digit device code.
bool IsDeviceCode(const QString& id);

// "设备码: <display form>", and "\n验证码: <pin>" when there is a PIN.
QString HostCopyText(const QString& localId, const QString& pin);

// The PIN with a space after every third character ("123 456").
QString GroupedPin(const QString& pin);

}  // namespace kestov
