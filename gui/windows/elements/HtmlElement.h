#pragma once

#include <memory>
#include <string>
#include <vector>

#include "gui/windows/Fonts.h"
#include "gui/windows/layouts/LayoutItem.h"
#include "platform/ui/window/HtmlStatic.h"

// Text with links that act in the client: the owner writes plain text with
// delimiters around the words that become links and registers each link
// with a window message; a click on a link delivers that message (wParam 0)
// to the owner's window. Shown by an HTML static control created on the
// owner's window. Window thread only.
class HtmlElement : public ILayoutItem {
 public:
  ~HtmlElement() override;

  // The font for text set later; no effect on a control that exists.
  void SetFontHeight(int height);
  void AddLink(unsigned message, std::u16string command, std::u16string start, std::u16string end);
  void SetText(std::u16string text, bool centred);
  void SetMaxWidth(int width);
  // Creates the control as a child of `parent` with `id`.
  bool Create(platform::ui::Wnd* parent, int id);

  const std::u16string& GetHtmlText() const { return html_; }
  const std::u16string& GetPlainText() const { return plain_; }
  platform::ui::HtmlStatic* Control() { return created_ ? &control_ : nullptr; }

  void SetPosition(CPoint position) override;
  CPoint GetPosition() override { return position_; }
  void SetSize(CSize size) override;
  CSize GetSize() override { return size_; }
  CSize GetMinSize() override { return size_; }
  void SetVisible(bool visible) override;
  bool IsVisible() override { return visible_; }
  void SetEnable(bool enable) override;
  bool IsEnable() override { return enabled_; }

 private:
  struct Link {
    unsigned message;
    std::u16string command;
    std::u16string start;
    std::u16string end;
  };
  void Rebuild();
  void InstallCommands();
  void MoveControl();

  std::vector<Link> links_;
  bool created_ = false;
  platform::ui::Wnd* parent_ = nullptr;
  std::u16string text_;
  bool centred_ = false;
  std::u16string html_;
  std::u16string plain_;
  CPoint position_;
  CSize size_;
  int max_width_ = 0;
  bool visible_ = true;
  bool enabled_ = true;
  CFontX font_;
  platform::ui::HtmlStatic control_;
};
