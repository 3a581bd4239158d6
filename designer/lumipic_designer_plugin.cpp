/*
 * Presents the capture control to Qt Designer and makes the instances it places on forms. Designer
 * reads the descriptive strings, starts a dropped control from the XML, and calls createWidget for
 * the live object.
 */
#include "lumipic_designer_plugin.h"

#include <lumipic/Lumipic.h>
#include <QIcon>

TLumipicDesignerPlugin::TLumipicDesignerPlugin(QObject* parent) : QObject(parent) {}

QString TLumipicDesignerPlugin::name() const { return QStringLiteral("TLumipic"); }

QString TLumipicDesignerPlugin::group() const { return QStringLiteral("Lumipic"); }

QString TLumipicDesignerPlugin::toolTip() const { return QStringLiteral("Video capture control"); }

QString TLumipicDesignerPlugin::whatsThis() const {
  return QStringLiteral(
      "A video capture device: lists the capture drivers, connects to one, shows live video as "
      "preview or overlay, records to AVI and hands every frame to the application.");
}

QString TLumipicDesignerPlugin::includeFile() const { return QStringLiteral("lumipic/Lumipic.h"); }

// Both pictures go into one icon, so Qt can take the @2x one on high-density screens.
QIcon TLumipicDesignerPlugin::icon() const {
  QIcon icon;
  icon.addFile(QStringLiteral(":/lumipic-designer/lumipic.png"));
  icon.addFile(QStringLiteral(":/lumipic-designer/lumipic@2x.png"));
  return icon;
}

bool TLumipicDesignerPlugin::isContainer() const { return false; }

// The class attribute must equal what name() returns, since Designer matches the two.
QString TLumipicDesignerPlugin::domXml() const {
  return QStringLiteral(
      "<ui language=\"c++\">\n"
      " <widget class=\"TLumipic\" name=\"lumipic\">\n"
      "  <property name=\"geometry\"><rect><x>0</x><y>0</y><width>160</width>"
      "<height>120</height></rect></property>\n"
      " </widget>\n"
      "</ui>\n");
}

QWidget* TLumipicDesignerPlugin::createWidget(QWidget* parent) {
  // Designed from its first line on, so its constructor does not list (probe) the cameras.
  TCustomControl::DesigningScope designing;
  // The scope object outlives this expression, so the whole constructor runs as designed.
  return new TLumipic(parent);
}

bool TLumipicDesignerPlugin::isInitialized() const { return initialized_; }

// Takes nothing from the form editor, so a repeated call merely sets the flag again.
void TLumipicDesignerPlugin::initialize(QDesignerFormEditorInterface*) { initialized_ = true; }
