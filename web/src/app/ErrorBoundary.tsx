import { Component, type ErrorInfo, type ReactNode } from "react";
import { api } from "../api/client";

// Catches what a view throws, shows a calm fallback and reports it into the
// panel's log through the client error route.
export class ErrorBoundary extends Component<{ fallback: ReactNode; children: ReactNode }, { failed: boolean }> {
  override state = { failed: false };

  static getDerivedStateFromError(): { failed: boolean } {
    return { failed: true };
  }

  override componentDidCatch(error: Error, info: ErrorInfo): void {
    const report = {
      level: "error",
      message: error.message || String(error),
      source: "render",
      url: window.location.href,
      user_agent: navigator.userAgent,
      reported_at: new Date().toISOString(),
      ...(error.stack ? { stack: error.stack } : {}),
      ...(info.componentStack ? { component_stack: info.componentStack } : {}),
    };
    void api.reportClientError(report).catch(() => undefined);
  }

  override render(): ReactNode {
    return this.state.failed ? this.props.fallback : this.props.children;
  }
}
