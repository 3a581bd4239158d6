// Modal dialogs of the platform and the toolkit, which the capture service's dialog answerer can
// answer without showing them.
#pragma once

#include <QString>

class QDialog;
class QWidget;

// Runs the dialog modally; true when it was accepted. When the answerer answers, that answer
// comes back at once and the dialog is never shown.
bool RunModal(QDialog& dialog);

// The standard message boxes.
void ShowErrorBox(QWidget* parent, const QString& text);
// True when the user chose OK.
bool AskOkCancel(QWidget* parent, const QString& title, const QString& text);
