export function PayoutScreen() {
  return <div className="screen" />;
}
