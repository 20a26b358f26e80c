export function CheckoutReturnScreen() {
  return <div className="screen" />;
}
