export function BillingScreen() {
  return <div className="screen" />;
}
