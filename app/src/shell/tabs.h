// The central card's tabs. The Settings tab's form is in settings_tab.h.
#pragma once

#include <string>

#include "shell/main_window.h"

namespace qel::shell {

void files_tab(MainWindow& w, Instant now);
void macro_tab(MainWindow& w);
void logs_tab(MainWindow& w);
void settings_tab(MainWindow& w, const std::string& mcp_status, bool connected);

}  // namespace qel::shell
