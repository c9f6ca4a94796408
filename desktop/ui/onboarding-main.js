// Entry of "onboarding.html": the page draws itself with the program's own bridge.
import { startOnboardingPage } from "./onboarding.js";

startOnboardingPage().catch((e) => console.error("onboarding page failed to start", e));
