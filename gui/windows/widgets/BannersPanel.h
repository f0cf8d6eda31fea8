#pragma once

#include <memory>
#include <string>
#include <vector>

#include "gui/windows/Fonts.h"
#include "gui/windows/layouts/LayoutItem.h"
#include "gui/windows/widgets/NotificationButton.h"
#include "platform/ui/desktop/Shell.h"
#include "platform/ui/window/Wnd.h"

// One banner as the model keeps it: severity 0 error, 1 information, any
// other value the green look.
struct SBanner {
  std::string id;
  std::u16string text;
  std::u16string link;
  int severity = 1;
};

// Where the panel reads the server's banners and forgets a closed one (the
// page connects it to the client's model). Window thread.
class IBannerSource {
 public:
  virtual std::vector<SBanner> GetBanners() = 0;
  // Forgets the banner without reporting a change of the banners.
  virtual void CloseBanner(const std::string& id) = 0;

 protected:
  virtual ~IBannerSource() = default;
};

// One banner drawn by the panel, 30 pixels high, with its close button (a
// child window of the panel whose control id is the banner's command id).
class CBannerElement {
 public:
  enum class Kind { kInformation, kError };

  explicit CBannerElement(int line_height);
  void CreateOwn(Kind kind, int width, std::u16string text, platform::ui::Wnd* panel, int command_id);
  void CreateFromModel(int width, platform::ui::Wnd* panel, int command_id, const SBanner& content);
  void SetContent(const SBanner& content);
  // Returns the banner's bottom.
  int SetTop(int y);
  void SetWidth(int width);
  bool HitTest(CPoint point) const;
  void Draw(platform::ui::Canvas& canvas, const platform::ui::FontSpec& font);
  void ShowCloseButton(bool show) { close_.SetVisible(show); }

  const std::string& Id() const { return id_; }
  const std::u16string& Text() const { return text_; }
  const std::u16string& Link() const { return link_; }
  const std::u16string& Tooltip() const { return tooltip_; }
  int CommandId() const { return command_id_; }
  platform::ui::ColorRef Background() const { return background_; }
  CODImageHoverButton& CloseButton() { return close_; }

 private:
  void Create(int width, platform::ui::Wnd* panel, int command_id, int scheme);
  void SetColors(platform::ui::ColorRef background, platform::ui::ColorRef text, platform::ui::ColorRef border,
                 int scheme);
  void LayOutText();

  std::string id_;
  CPoint position_;
  CSize size_;
  platform::ui::ColorRef background_ = 0;
  platform::ui::ColorRef text_color_ = 0;
  platform::ui::ColorRef border_ = 0;
  int line_height_;
  platform::ui::Rect text_rect_;
  std::u16string text_;
  std::u16string link_;
  std::u16string tooltip_;
  int command_id_ = 1001;
  CODImageHoverButton close_;
};

// The stack of banners above the devices page: the server's banners in the
// model's order, then one message of the client's own. A click on a banner
// opens its link (http and https addresses only), its close button removes
// it. Tells its parent UWM_NOTIFICATION_CHANGED when its height may have
// changed. Window thread only.
class CBannersPanel : public platform::ui::Wnd {
 public:
  static constexpr unsigned kHoverTimer = 2;

  // Neither is owned; both outlive the panel. The source may be null.
  CBannersPanel(IBannerSource* source, platform::ui::Shell& shell);
  ~CBannersPanel() override;

  bool Create(CPoint position, int width, platform::ui::Wnd* parent);
  void ShowInfo(std::u16string text);
  void ShowError(std::u16string text);
  void ReloadBanners();
  void SetWidth(int width);
  void SetTop(int y);
  int GetBottom() const { return position_.y + height_; }
  void SetShowAllowed(bool allowed);

  const std::vector<std::shared_ptr<CBannerElement>>& Banners() const { return banners_; }
  // A command id no banner holds; 0 when all 1000 are in use.
  int NewCommandId();
  // What a click at the point (client coordinates) does; true when it
  // opened a link.
  bool ClickAt(CPoint point);

 protected:
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;
  void OnPaint(platform::ui::Canvas& canvas) override;
  bool OnEraseBackground(platform::ui::Canvas& canvas) override;

 private:
  void ShowOwn(CBannerElement::Kind kind, std::u16string text, const char* name);
  void LayOut();
  void CloseBanner(int command_id);
  // True while the cursor is inside the panel.
  bool UpdateHover();
  CBannerElement* BannerAt(CPoint point) const;
  int LineHeight() const;

  IBannerSource* source_;
  platform::ui::Shell& shell_;
  bool shown_ = false;
  bool show_allowed_ = true;
  CPoint position_;
  int width_ = 0;
  int height_ = 0;
  CFontX* font_ = nullptr;
  std::vector<std::shared_ptr<CBannerElement>> banners_;
  int counter_ = 1;
  unsigned hover_timer_ = 0;
};
