// The viewer's window: a driver list, the control showing live video, a button that saves the
// current frame as PNG, and a status bar with what happened last (errors included).
#pragma once

#include <lumipic/Lumipic.h>
#include <QImage>
#include <QMainWindow>

class QComboBox;
class QPushButton;

class ViewerWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit ViewerWindow(QWidget* parent = nullptr);

  // Connects to the first driver whose description holds `text`; false when none does.
  bool ChooseDriver(const QString& text);
  // Saves the newest frame as PNG; false (and the status bar says why) when it cannot.
  bool SaveFrame(const QString& fileName);
  const QImage& Frame() const { return frame_; }

 Q_SIGNALS:
  void frameShown(int count);

 private:
  void Connect(int driverIndex);
  void KeepFrame(const QImage& image);
  void AskAndSave();

  TLumipic* video_;
  QComboBox* drivers_;
  QPushButton* save_;
  QImage frame_;
  int frames_ = 0;
};
