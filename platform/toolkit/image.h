// An image control that shows a picture, stretched to its bounds when Stretch is set. The
// picture holds a bitmap whose width and height can be set; the bitmap tells the image to
// redraw when its pixels change.
#pragma once

#include <QImage>
#include <QWidget>
#include <functional>
#include <memory>

#include "platform/toolkit/canvas.h"
#include "platform/win32/gdi.h"

class TBitmap : public BitmapSurface {
 public:
  TBitmap() = default;
  TBitmap(const TBitmap&) = delete;
  TBitmap& operator=(const TBitmap&) = delete;
  ~TBitmap() override;
  // The handle that names these pixels to the platform's drawing calls.
  HBITMAP Handle();
  int Width() const { return width_; }
  int Height() const { return height_; }
  // Changing a side keeps the pixels that still fit; new pixels are white.
  void setWidth(int width) { Resize(width, Height()); }
  void setHeight(int height) { Resize(Width(), height); }
  const QImage& Image() const { return image_; }
  QImage& Image() { return image_; }
  void Assign(const QImage& image);
  // Called after the pixels changed.
  void Changed() {
    if (onChange_) onChange_();
  }
  QImage& Pixels() override { return image_; }
  void PixelsChanged() override { Changed(); }
  void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

 private:
  void Resize(int width, int height);
  QImage image_;  // null while either side is 0
  int width_ = 0;
  int height_ = 0;
  HBITMAP handle_ = 0;
  std::function<void()> onChange_;
};

class TPicture {
 public:
  explicit TPicture(std::function<void()> onChange) : onChange_(std::move(onChange)) {}
  // The picture's bitmap, made empty when the picture holds none.
  TBitmap* Bitmap();
  bool HasBitmap() const { return bitmap_ != nullptr; }
  void Assign(const QImage& image);
  // Replaces the picture with the clipboard's; raises EInvalidGraphic ("Invalid clipboard
  // format") and keeps the old picture when the clipboard holds none.
  void LoadFromClipboard();

 private:
  std::unique_ptr<TBitmap> bitmap_;
  std::function<void()> onChange_;
};

class TImage : public QWidget {
  Q_OBJECT
  Q_PROPERTY(bool Stretch READ Stretch WRITE setStretch)
 public:
  explicit TImage(QWidget* parent = nullptr);
  bool Stretch() const { return stretch_; }
  void setStretch(bool stretch);
  TPicture* Picture() { return &picture_; }
  TCanvas* Canvas() { return &canvas_; }
  // Redraws now, before returning.
  void Repaint() { repaint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void PictureChanged();
  bool stretch_ = false;
  QImage scaled_;  // the bitmap as last drawn stretched, kept for its memory
  TPicture picture_;
  TCanvas canvas_;
};
