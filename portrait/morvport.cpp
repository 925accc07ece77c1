// Placeholder driver until the tool is built.
int main() {
  return 0;
}
