#pragma once

#include <functional>

#include "gui/windows/view/BasePage.h"
#include "gui/windows/widgets/StaticPng.h"
#include "gui/windows/widgets/StaticText.h"

// Page 8, shown while the client waits: the product icon, "Loading..."
// in most modes, and a heartbeat that asks the page flow, every 1.5 s (5 s
// in mode 6) while shown, to look at the state again.
class CSplashPage : public CBasePage {
 public:
  static constexpr unsigned kTimerId = 45080;
  static constexpr unsigned kNormalPeriodMs = 1500;
  static constexpr unsigned kLongPeriodMs = 5000;
  static constexpr int kEscapeEvent = 45058;
  static constexpr platform::ui::ColorRef kBackground = 0xF9F9F9;

  // `is_default_size`: whether the main window has its default size (then
  // Escape does nothing).
  explicit CSplashPage(std::function<bool()> is_default_size);

  bool CreatePage(platform::ui::Wnd* parent) override;
  void Show() override;
  void Hide() override;
  void SetPageMode(int mode) override;
  int GetPageMode() override { return mode_; }

  // The running heartbeat's period, 0 when none runs.
  unsigned TimerPeriodMs() const { return period_ms_; }
  const CStaticText& Title() const { return title_; }
  const CStaticPng& Icon() const { return icon_; }

 protected:
  void CreateChildren() override;
  void LayoutChildren() override;
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;

 private:
  void StartTimer(bool long_period);
  void StopTimer();
  void ShowTitle();

  std::function<bool()> is_default_size_;
  CStaticPng icon_;
  CStaticText title_;
  unsigned period_ms_ = 0;
  int mode_ = 0;
};
