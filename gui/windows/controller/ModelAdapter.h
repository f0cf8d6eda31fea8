#pragma once

#include <memory>

#include "gui/windows/controller/ModelPort.h"

namespace tarvo::gui {

class CModel;

// The client's model as the controller's port sees it: UTF-8 ids and names
// over the model's UTF-16 ones. The model must outlive the adapter.
std::unique_ptr<IModel> CreateModelAdapter(CModel& model);

}  // namespace tarvo::gui
