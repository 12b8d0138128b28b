import { Navigate } from 'react-router-dom';
import { useDevModeStore } from '@/store/devModeStore';
import { MetricsPage } from './MetricsPage';

// A developer tool: without developer mode the page sends the user to the settings.
export default function Metrics() {
  const isActive = useDevModeStore((s) => s.isActive);
  if (!isActive) return <Navigate to="/settings" replace />;
  return <MetricsPage />;
}
