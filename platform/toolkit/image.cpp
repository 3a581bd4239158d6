#include "platform/toolkit/image.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPainter>

#include "platform/pixels/convert.h"
#include "platform/toolkit/application.h"

TBitmap::~TBitmap() {
  if (handle_) ReleaseBitmap(handle_);
}

HBITMAP TBitmap::Handle() {
  if (!handle_) handle_ = RegisterBitmap(this);
  return handle_;
}

void TBitmap::Resize(int width, int height) {
  width = std::max(width, 0);
  height = std::max(height, 0);
  if (width == width_ && height == height_) return;
  width_ = width;
  height_ = height;
  QImage resized;
  if (width > 0 && height > 0) {
    resized = QImage(width, height, QImage::Format_RGB32);
    resized.fill(Qt::white);
    QPainter painter(&resized);
    painter.drawImage(0, 0, image_);
  }
  image_ = std::move(resized);
  Changed();
}

void TBitmap::Assign(const QImage& image) {
  image_ = image.convertToFormat(QImage::Format_RGB32);
  width_ = image_.width();
  height_ = image_.height();
  Changed();
}

TBitmap* TPicture::Bitmap() {
  if (!bitmap_) {
    bitmap_ = std::make_unique<TBitmap>();
    bitmap_->setOnChange(onChange_);
  }
  return bitmap_.get();
}

void TPicture::Assign(const QImage& image) {
  bitmap_ = std::make_unique<TBitmap>();
  bitmap_->setOnChange(onChange_);
  bitmap_->Assign(image);
}

void TPicture::LoadFromClipboard() {
  const QImage image = QGuiApplication::clipboard()->image();
  if (image.isNull()) throw EInvalidGraphic("Invalid clipboard format");
  Assign(image);
}

TImage::TImage(QWidget* parent) : QWidget(parent), picture_([this] { PictureChanged(); }) {}

void TImage::setStretch(bool stretch) {
  stretch_ = stretch;
  PictureChanged();
}

void TImage::PictureChanged() {
  // A picture stretched over the whole image hides what lies behind it, which then need not
  // be drawn first.
  setAttribute(Qt::WA_OpaquePaintEvent,
               stretch_ && picture_.HasBitmap() && !picture_.Bitmap()->Image().isNull());
  update();
}

void TImage::paintEvent(QPaintEvent*) {
  if (!picture_.HasBitmap()) return;
  const QImage& image = picture_.Bitmap()->Image();
  if (image.isNull()) return;
  QPainter painter(this);
  if (image.format() == QImage::Format_BGR888 &&
      ScalePicture(image, stretch_ ? size() : image.size(), &scaled_)) {
    // Made 32-bit at the size shown, from the rows as the bitmap keeps them: the toolkit would
    // convert all of a 24-bit picture, on several threads, before drawing any of it.
    painter.drawImage(0, 0, scaled_);
  } else if (stretch_) {
    painter.drawImage(rect(), image);
  } else {
    painter.drawImage(0, 0, image);
  }
}
