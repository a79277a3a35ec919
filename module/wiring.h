// How the module puts its layers together: the population's view of the system comes from the
// probes, and the intake worker's work goes to the engine through record assembly.
#pragma once

#include <windows.h>
#include <stdint.h>

#include "engine/population.h"
#include "intake/action_intake.h"

class CZuProcessEnvLibrary;

// The probes: WMI, the process-id list, image paths and attributes, the redirection switch.
const PopulationSource& ZuSystemPopulationSource() noexcept;

// The engine as the worker's target: OnProcessStart, SetUnlive, GetNodeCount, ClearDeadItem.
class EngineIntakeTarget final : public IntakeTarget {
 public:
  explicit EngineIntakeTarget(CZuProcessEnvLibrary& engine) : engine_(engine) {}
  void ProcessStart(ActionRecord* record) override;
  void ProcessExit(uint32_t processId, uint32_t parentProcessId) override;
  LONG NodeCount() override;
  void ClearDead(uint32_t intervalSeconds) override;

 private:
  CZuProcessEnvLibrary& engine_;
};

// Intake from the monitor beside the module, into the module's engine.
int ZuStartActionIntake();
